#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The VXI-11 wire, checked by a decoder nobody here wrote: the VXI-11 test
# traffic is captured on the loopback interface of a private network
# namespace (so nothing else is on it) and Debian's tshark dissects it.
# Every TCP payload must be ONC RPC (or part of an RPC record reassembled
# from several segments) of the portmapper or a VXI-11 program, with known
# procedures, and no packet may be malformed or carry an expert error. The
# fault-mode tests, which send malformed replies on purpose, stay out.
set -euo pipefail
command -v tshark >/dev/null || { echo "wire: tshark is not installed (Debian package tshark)" >&2; exit 1; }
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kxvisa_vxi11_tests kxvisa_core_tests kxvisa_core_peer kxvisa_vxi11 kxvisa-instsim kxvisa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
capture=$work/vxi11.pcapng

unshare -n bash -euo pipefail -c '
  ip link set lo up
  tshark -q -B 256 -i lo -w "$1" >"$2/tshark.log" 2>&1 &
  capture=$!
  # tshark says so once it captures.
  for _ in $(seq 100); do grep -qs "Capturing on" "$2/tshark.log" && break; sleep 0.1; done
  ./build/tests/kxvisa_vxi11_tests --gtest_filter="LinkTest.*:-LinkTest.Misbehaving*"
  KXVISA_NAMESPACE=kxwire. ./build/tests/core/kxvisa_core_tests --gtest_filter="Vxi11Test.*:-Vxi11Test.AServer*"
  sleep 1
  kill -INT $capture
  wait $capture || true
' wire "$capture" "$work"

fail=0
check() {  # description, display filter that must match nothing
  local n
  n=$(tshark -2 -r "$capture" -Y "$2" 2>/dev/null | wc -l)
  if [ "$n" -ne 0 ]; then
    echo "wire: $n packets with $1:"; tshark -2 -r "$capture" -Y "$2" 2>/dev/null | head -20; fail=1
  fi
}
check "malformed data or expert errors" "_ws.malformed or _ws.expert.severity >= 8388608"
check "payload that is not ONC RPC" "tcp.len > 0 and not rpc and not tcp.reassembled_in"
check "programs other than the portmapper and VXI-11" \
  "rpc.program and not rpc.program in {100000, 395183, 395184, 395185}"
check "unknown VXI-11 core procedures" \
  "rpc.program == 395183 and not rpc.procedure in {10..23, 25, 26}"
check "unknown portmapper procedures" "rpc.program == 100000 and not rpc.procedure in {0, 3}"
check "lost segments (the capture cannot vouch for them)" "tcp.analysis.lost_segment or tcp.analysis.ack_lost_segment"
# What was seen, by protocol: the check means something only if the
# VXI-11 programs are there.
tshark -r "$capture" -q -z io,phs 2>/dev/null | grep -E "rpc|portmap|vxi11"
for proto in portmap vxi11_core vxi11_intr; do
  n=$(tshark -r "$capture" -Y "$proto" 2>/dev/null | wc -l)
  [ "$n" -gt 0 ] || { echo "wire: no $proto traffic captured"; fail=1; }
done
[ $fail -eq 0 ] && echo "wire: every packet decodes as ONC RPC of the portmapper and VXI-11, none malformed"
exit $fail
