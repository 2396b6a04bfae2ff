#!/usr/bin/env bash
# Installs the library into a temporary prefix, builds examples/c_consumer
# against the installed package through find_package and through
# pkg-config, and runs both builds: once with the installed default registry
# file and once with KXVISA_REGISTRY naming it. Then checks the installed
# tool and the Debian package. Run from the repository root.
set -euo pipefail

# pkg-config is not among the build's own packages.
if ! command -v pkg-config >/dev/null && [[ $(id -u) == 0 ]]; then
  apt-get install -y -qq --no-install-recommends pkg-config >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
jobs=${KXVISA_JOBS:-6}
# A namespace of our own, so that nothing meets other users of the library.
export KXVISA_NAMESPACE="ci-install-$$-"
unset KXVISA_REGISTRY

# The prefix is fixed at configure time: the library's default registry
# path and the installed registry's InstDir are taken from it.
cmake -S . -B "$work/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" -DKXVISA_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j"$jobs" >/dev/null
cmake --install "$work/build" >/dev/null

libdir=$prefix/lib
for f in "$prefix/include/kxvisa/types.h" "$prefix/include/visa.h" "$prefix/include/visatype.h" \
         "$libdir/libkxvisa.so" "$libdir/libkxvisa_tcpip_socket.so" "$libdir/libkxvisa_asrl.so" "$libdir/libkxvisa_vxi11.so" \
         "$prefix/bin/kxvisa" "$libdir/pkgconfig/kxvisasvc.pc" \
         "$libdir/cmake/KxVisaServices/KxVisaServicesConfig.cmake" "$prefix/etc/kxvisa/registry.ini" \
         "$prefix/etc/kxvisa/WinCE/KXvisa/visaconf.ini"; do
  [[ -e $f ]] || { echo "install: missing $f" >&2; exit 1; }
done
soname=$(objdump -p "$libdir"/libkxvisasvc.so | awk '/SONAME/ {print $2}')
[[ $soname == libkxvisasvc.so.1 ]] || { echo "install: soname is '$soname'" >&2; exit 1; }
[[ -L $libdir/libkxvisasvc.so && -L $libdir/libkxvisasvc.so.1 ]] || { echo "install: library links missing" >&2; exit 1; }
grep -qx "InstDir=$prefix/etc/kxvisa" "$prefix/etc/kxvisa/registry.ini" ||
  { echo "install: the registry's InstDir does not name the installed configuration" >&2; exit 1; }

# find_package
cmake -S examples/c_consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" examples/c_consumer/main.c \
  $(pkg-config --cflags kxvisasvc) $(pkg-config --libs kxvisasvc) -Wl,-rpath,"$(pkg-config --variable=libdir kxvisasvc)"

for consumer in "$work/consumer/c_consumer" "$work/consumer-pc"; do
  out=$("$consumer")
  grep -q "configuration: $prefix/etc/kxvisa" <<<"$out" ||
    { echo "install: $consumer did not use the installed configuration:" >&2; echo "$out" >&2; exit 1; }
  KXVISA_REGISTRY="$prefix/etc/kxvisa/registry.ini" "$consumer" >/dev/null
done
# Without a registry the library does not attach, and says why.
if KXVISA_REGISTRY="$work/none.ini" "$work/consumer-pc" 2>/dev/null; then
  echo "install: the consumer ran without a registry file" >&2
  exit 1
fi

# The installed tool: its configuration and the demo.
"$prefix/bin/kxvisa" config --json | grep -q "\"configFileExists\":true" ||
  { echo "install: kxvisa config does not find the installed visaconf.ini" >&2; exit 1; }
"$prefix/bin/kxvisa" status --json | grep -q '"attachCount":1,' ||
  { echo "install: kxvisa status does not read the section" >&2; exit 1; }
"$prefix/bin/kxvisa" demo --quiet >/dev/null
# The installed core loads the installed passport and answers through it,
# with a one-shot server on 127.0.0.1.
python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True); s.settimeout(30); c, _ = s.accept(); c.recv(100)
c.sendall(b"KX,install\n"); c.close()' >"$work/port" &
server=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
reply=$("$prefix/bin/kxvisa" query "TCPIP::127.0.0.1::$(cat "$work/port")::SOCKET" '*IDN?') || true
wait "$server" || true
[[ $reply == "KX,install" ]] || { echo "install: kxvisa query answered '$reply'" >&2; exit 1; }
(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build/*.deb)
listing=$(dpkg-deb -c "$deb")
grep -q "bin/kxvisa$" <<<"$listing" && grep -q "libkxvisasvc.so.1" <<<"$listing" ||
  { echo "install: the package lacks the tool or the library" >&2; exit 1; }
echo "install: ok ($(basename "$deb"))"
