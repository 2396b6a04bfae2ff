#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The HiSLIP wire checked by a decoder nobody here wrote: the HiSLIP tests
# (the client's, the core's and the PyVISA script) run one at a time in a
# network namespace of their own with the server on the protocol's port
# 4880, dumpcap captures the loopback interface, and tshark's HiSLIP
# dissector must decode every message we sent and received, with no
# malformed packet and none of the dissector's own complaints (a wrong
# prologue, a payload where none belongs). TCP's notes (a full window while
# a large transfer waits for its reader) are no fault of ours. The fault-mode
# tests, which send broken messages on purpose, are left out.
set -euo pipefail
build=${KXVISA_BUILD:-build}
[ -x "$build/tests/kxvisa_hislip_tests" ] || { cmake -S . -B "$build" -G Ninja && cmake --build "$build" -j8; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export KXVISA_LIBRARY=$PWD/$build/libkxvisa.so KXVISA_TEST_INSTSIM=$PWD/$build/kxvisa-instsim
export KXVISA_REGISTRY=$PWD/$build/etc/kxvisa/registry.ini
unshare -n sh -c '
  set -e
  ip link set lo up
  dumpcap -q -i lo -f "tcp port 4880" -w "$1/hislip.pcapng" 2>"$1/dumpcap.log" & cap=$!
  sleep 1
  export KXVISA_TEST_HISLIP_PORT=4880 KXVISA_PRIVATE_NETNS=1
  "$2/tests/kxvisa_hislip_tests" --gtest_filter="HislipClientTest.*"
  "$2/tests/core/kxvisa_core_tests" --gtest_filter="HislipTest.*:-HislipTest.Faults*:HislipTest.ServerThatDisappears*"
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/pyvisa/acceptance/pyvisa_hislip.py -k "not faults"
  sleep 0.5
  kill -INT $cap
  wait $cap
' sh "$out" "$PWD/$build"
frames=$(tshark -r "$out/hislip.pcapng" -Y hislip 2>>"$out/tshark.log" | wc -l)
bad=$(tshark -r "$out/hislip.pcapng" -Y '_ws.malformed || hislip.wrongprologue || hislip.msgnotnull' 2>>"$out/tshark.log" | tee "$out/bad.txt" | wc -l)
types=$(tshark -r "$out/hislip.pcapng" -Y hislip -T fields -e hislip.messagetype 2>>"$out/tshark.log" | tr ',' '\n' | sort -u | tr '\n' ' ')
echo "hislip wire: $frames HiSLIP frames, message types seen: $types"
if [ "$frames" -eq 0 ] || [ "$bad" -ne 0 ]; then
  echo "hislip wire: FAILED ($bad frames malformed or with expert notes)"
  head -40 "$out/bad.txt"
  exit 1
fi
echo "hislip wire: clean"
