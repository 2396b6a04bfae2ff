#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a user installs. First "cmake --install" into a temporary prefix:
# examples/c_consumer built against it through find_package and through
# pkg-config and run with the installed default registry file and with
# KXVISA_REGISTRY naming it, the installed tool, no build directory in any
# installed file, an installed tool that knows nothing of its build tree,
# "cmake --install --prefix" of a build configured for another prefix, and
# the manual pages. Then the Debian packages (debian/, dpkg-buildpackage):
# their contents and dependencies, lintian, and the C consumer and the tools
# run from the packages unpacked into a throwaway root. Run from the
# repository root.
set -euo pipefail

fail() { echo "install: $*" >&2; exit 1; }
# The tools this job uses besides the build's own.
need=()
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v dh >/dev/null || need+=(debhelper)
command -v lintian >/dev/null || need+=(lintian)
if ((${#need[@]})) && [[ $(id -u) == 0 ]]; then
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

src=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
jobs=${KXVISA_JOBS:-6}
# A namespace of our own, so that nothing meets other users of the library.
export KXVISA_NAMESPACE="ci-install-$$-"
unset KXVISA_REGISTRY

# ---- cmake --install --------------------------------------------------------
# The prefix is fixed at configure time: the library's default registry
# path and the installed registry's InstDir are taken from it.
cmake -S . -B "$work/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" -DKXVISA_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j"$jobs" >/dev/null
cmake --install "$work/build" >/dev/null

libdir=$prefix/lib
for f in include/kxvisa/types.h include/visa.h include/visatype.h \
         lib/libkxvisa.so lib/kxvisa/passports/libkxvisa_tcpip_socket.so lib/kxvisa/passports/libkxvisa_asrl.so \
         lib/kxvisa/passports/libkxvisa_vxi11.so lib/kxvisa/passports/libkxvisa_hislip.so bin/kxvisa bin/kxvisa-instsim lib/pkgconfig/kxvisasvc.pc lib/pkgconfig/kxvisa.pc \
         lib/cmake/KxVisaServices/KxVisaServicesConfig.cmake etc/kxvisa/registry.ini \
         etc/kxvisa/WinCE/KXvisa/visaconf.ini share/man/man1/kxvisa.1 share/man/man1/kxvisa-instsim.1 \
         share/man/man5/visaconf.ini.5 share/man/man3/kxvisa_sem.3 share/man/man3/visaSemAlloc.3 share/man/man3/visa.3 \
         share/man/man3/viOpen.3 share/bash-completion/completions/kxvisa; do
  [[ -e $prefix/$f ]] || fail "missing $prefix/$f"
done
soname=$(objdump -p "$libdir"/libkxvisasvc.so | awk '/SONAME/ {print $2}')
[[ $soname == libkxvisasvc.so.1 ]] || fail "soname is '$soname'"
[[ -L $libdir/libkxvisasvc.so && -L $libdir/libkxvisasvc.so.1 ]] || fail "library links missing"
grep -qx "InstDir=$prefix/etc/kxvisa" "$prefix/etc/kxvisa/registry.ini" ||
  fail "the registry's InstDir does not name the installed configuration"
# Reproducible: no installed file names the source or the build directory.
for dir in "$src" "$work/build"; do
  if grep -rlF "$dir" "$prefix"; then fail "the files above name $dir"; fi
done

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
  fail "the consumer ran without a registry file"
fi

# The installed tool: its configuration and the demo.
"$prefix/bin/kxvisa" config --json | grep -q "\"configFileExists\":true" ||
  fail "kxvisa config does not find the installed visaconf.ini"
"$prefix/bin/kxvisa" status --json | grep -q '"attachCount":1,' || fail "kxvisa status does not read the section"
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
[[ $reply == "KX,install" ]] || fail "kxvisa query answered '$reply'"

# With the installed registry file gone, the installed tool fails like every
# other program and names the installed file, though its build tree (with a
# registry file of its own) is still there.
mv "$prefix/etc/kxvisa/registry.ini" "$work/registry.ini.away"
if "$prefix/bin/kxvisa" config >"$work/config.out" 2>"$work/config.err"; then
  fail "kxvisa config succeeded without the installed registry file: $(cat "$work/config.out")"
fi
grep -qF "$prefix/etc/kxvisa/registry.ini" "$work/config.err" || fail "kxvisa config: $(cat "$work/config.err")"
if grep -F "$work/build" "$work/config.out" "$work/config.err"; then fail "kxvisa config names its build tree"; fi
mv "$work/registry.ini.away" "$prefix/etc/kxvisa/registry.ini"

# Another prefix than the configured one: the configuration follows it, and
# the install warns that the libraries read the configured registry path.
cmake --install "$work/build" --prefix "$work/other" >/dev/null 2>"$work/other.err"
grep -q "KXVISA_REGISTRY=$work/other/etc/kxvisa/registry.ini" "$work/other.err" ||
  fail "no warning for the other prefix: $(cat "$work/other.err")"
grep -qx "InstDir=$work/other/etc/kxvisa" "$work/other/etc/kxvisa/registry.ini" ||
  fail "the other prefix's registry names $(grep InstDir "$work/other/etc/kxvisa/registry.ini")"
KXVISA_REGISTRY=$work/other/etc/kxvisa/registry.ini "$work/other/bin/kxvisa" config --json |
  grep -q "\"configFileExists\":true" || fail "the other prefix's configuration is not found"

# Manual pages render without a warning.
check_page() {
  local out
  out=$(cd "$(dirname "$1")/.." && MANWIDTH=80 man --warnings -E UTF-8 -l "$1" 2>&1 >/dev/null) || fail "man $1 failed: $out"
  [[ -z $out ]] || fail "man $1: $out"
}
for page in "$prefix"/share/man/man*/*; do check_page "$page"; done
bash -n "$prefix/share/bash-completion/completions/kxvisa"
echo "install: cmake --install ok"

# ---- Debian packages ----------------------------------------------------------
# Built from a copy of the tree, so that dpkg-buildpackage writes its
# results into the work directory.
version=$(sed -n 's/^project(KxVisaServices VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog=$(dpkg-parsechangelog -S Version)
[[ ${changelog%-*} == "$version" ]] || fail "debian/changelog has $changelog, CMakeLists.txt $version"
mkdir "$work/src"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src"
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc >"$work/deb.log" 2>&1) ||
  { tail -40 "$work/deb.log" >&2; fail "dpkg-buildpackage failed"; }
debs=("$work"/*.deb)
((${#debs[@]} >= 5)) || fail "packages: ${debs[*]}"
for deb in "${debs[@]}" "$work"/*.ddeb; do
  [[ -e $deb ]] || continue
  printf '%-22s %s\n' "$(dpkg-deb -f "$deb" Package)" "Depends: $(dpkg-deb -f "$deb" Depends)"
done
control() { dpkg-deb --ctrl-tarfile "$work/$1"_*.deb | tar -xO "./$2"; }
control libkxvisasvc1 shlibs | grep -qx "libkxvisasvc 1 libkxvisasvc1 (>= $version)" || fail "libkxvisasvc1 shlibs"
control libkxvisa1 shlibs | grep -qx "libkxvisa 1 libkxvisa1 (>= $version)" || fail "libkxvisa1 shlibs"
# The symbols files: installed with the libraries, and covering every
# symbol dpkg-gensymbols finds in the built libraries (-c4: any difference
# fails). A program built against the libraries depends on the version the
# symbols file gives the exports it uses.
for lib in libkxvisasvc1 libkxvisa1; do
  control "$lib" symbols >"$work/$lib.symbols" || fail "$lib has no DEBIAN/symbols"
  grep -q '^ ' "$work/$lib.symbols" || fail "$lib DEBIAN/symbols lists no symbol"
  mkdir "$work/$lib.root"
  dpkg-deb -x "$work/$lib"_*.deb "$work/$lib.root"
  dpkg-gensymbols -q -c4 -v"$changelog" -p"$lib" -P"$work/$lib.root" -I"debian/$lib.symbols" -O/dev/null ||
    fail "debian/$lib.symbols differs from the built $lib"
done
control kxvisa-common conffiles | grep -qx /etc/kxvisa/registry.ini || fail "registry.ini is no conffile"
dpkg-deb -f "$work"/libkxvisasvc1_*.deb Depends | grep -q "libc6 (>= " || fail "libkxvisasvc1 has no versioned libc6"
# kxvisa-tools links both libraries: its dependencies come from the symbols
# files, at a version one of their patterns names.
for lib in libkxvisasvc1 libkxvisa1; do
  dep=$(dpkg-deb -f "$work"/kxvisa-tools_*.deb Depends | grep -oE "$lib \(>= [^)]*\)" || true)
  [[ -n $dep ]] || fail "kxvisa-tools does not depend on a version of $lib: $(dpkg-deb -f "$work"/kxvisa-tools_*.deb Depends)"
  dep=${dep#"$lib (>= "}
  grep -qE "^ \S+ ${dep%)}\$" "debian/$lib.symbols" || fail "kxvisa-tools depends on $lib (>= $dep, which debian/$lib.symbols does not name"
done
ls "$work"/*dbgsym*.*deb >/dev/null 2>&1 || fail "no debug symbol packages"
# Stripped, with the debug information in the dbgsym packages.
root=$work/root
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
for f in "$root"/usr/bin/kxvisa "$root"/usr/lib/*/libkxvisasvc.so.1 "$root"/usr/lib/*/kxvisa/passports/libkxvisa_vxi11.so; do
  sections=$(readelf -SW "$f")
  [[ $sections != *" .symtab "* && $sections != *" .debug_info "* ]] || fail "$f is not stripped"
done
for dir in "$work/src" "$src"; do
  if grep -rlF "$dir" "$root"; then fail "packaged files name $dir"; fi
done
# lintian: errors and warnings fail the job; the rest is shown. The packages
# are the project's own, not uploads to Debian, so they close no bug of an
# intent to package.
lintian --info --display-info --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs \
  "$work"/*.changes || fail "lintian"

# The -dev package serves a consumer; the packages' tools run from the root.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
rootlib=$root/usr/lib/$multiarch
cmake -S examples/c_consumer -B "$work/consumer-deb" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer-deb" >/dev/null
export LD_LIBRARY_PATH=$rootlib
KXVISA_REGISTRY=$root/etc/kxvisa/registry.ini "$work/consumer-deb/c_consumer" >/dev/null ||
  fail "the consumer built against the -dev package does not run"
KXVISA_REGISTRY=$root/etc/kxvisa/registry.ini "$root/usr/bin/kxvisa" demo --quiet >/dev/null ||
  fail "the packaged kxvisa demo failed"
if [[ ! -e /etc/kxvisa/registry.ini ]]; then
  if "$root/usr/bin/kxvisa" config >/dev/null 2>"$work/config.err"; then fail "packaged kxvisa config succeeded"; fi
  grep -qF "/etc/kxvisa/registry.ini" "$work/config.err" || fail "packaged kxvisa config: $(cat "$work/config.err")"
fi
unset LD_LIBRARY_PATH
# The packages' build, configured for /usr with the configuration in /etc,
# installed under another prefix writes nothing outside it.
etc_before=$(ls -d /etc/kxvisa 2>/dev/null || true)
cmake --install "$work/src/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)" --prefix "$work/relocated" >/dev/null 2>"$work/relocated.err"
[[ -f $work/relocated/etc/kxvisa/registry.ini ]] || fail "--prefix: no $work/relocated/etc/kxvisa/registry.ini"
[[ $(ls -d /etc/kxvisa 2>/dev/null || true) == "$etc_before" ]] || fail "--prefix wrote /etc/kxvisa"
grep -q "KXVISA_REGISTRY=$work/relocated/etc/kxvisa/registry.ini" "$work/relocated.err" || fail "--prefix: no warning"
echo "install: ok ($(cd "$work" && echo *.deb))"
