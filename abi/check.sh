#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ABI check of the shared libraries, against the baseline in abi/.
#
#   abi/check.sh [--exports-only] [BUILD_DIR]   (default: build-abi)
#
# --exports-only runs the first part alone (it needs no debug information
# nor libabigail: the test suite runs it on every build).
# 1. Exports. Every function the public headers declare for export is in
#    the library's symbol map, and the built library exports exactly the
#    map's symbols, each with the version node the map gives it; each
#    passport exports its entry alone. Anything else exported is a leak.
# 2. Layouts and signatures. abidiff compares the library's ABI (libabigail
#    reading the DWARF of a build with debug information, limited to the
#    types of the public headers, also those no export reaches, such as the
#    records of the shared section) with the stored baseline. An
#    incompatible change - a removed export, one whose parameters or result
#    changed, a record whose size, field offsets or field types changed, a
#    new soname - fails; a compatible one (an added export or type) passes
#    with its report, and abi/update.sh takes it into the baseline.
# Exit status 0 when both hold.
set -uo pipefail
exports_only=0
[ "${1:-}" = --exports-only ] && { exports_only=1; shift; }
build=$(realpath "${1:-build-abi}")
cd "$(dirname "$0")/.."
source abi/common.sh
failed=0
fail() { printf 'FAILED: %s\n' "$*"; failed=1; }

tools=(readelf abidw abidiff)
[ "$exports_only" = 1 ] && tools=(readelf)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "abi/check.sh: $tool missing (apt-get install binutils abigail-tools)"; exit 2; }
done

# name@@NODE for every global of a version script (one symbol a line, as
# the maps are written).
map_exports() {
  awk '
    /\/\*/ { comment = 1 }
    comment { if (/\*\//) comment = 0; next }
    /^[A-Za-z_][A-Za-z0-9_.]* *\{/ { node = $1; sub(/\{.*/, "", node); next }
    /^ *global:/ { global = 1; next }
    /^ *local:/ || /^ *\}/ { global = 0; next }
    global && /^ *[A-Za-z_][A-Za-z0-9_]* *;/ { name = $1; sub(/;.*/, "", name); print name "@@" node }
  ' "$1" | sort -u
}
# The functions a header set declares with the export macro.
header_exports() {
  grep -hv '^ *#' $2 | tr '\n' ' ' | grep -o "$1 [^;{]*(" | sed 's/ *($//; s/.*[ *]//' | sort -u
}
# name@@NODE (or name@NODE, or name alone) of every symbol a library defines
# for others, the version definitions themselves left out.
library_exports() {
  readelf --dyn-syms -W "$1" | awk 'NR > 3 && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && !($7 == "ABS" && $3 == 0) { print $8 }' | sort -u
}

echo "== exports"
for entry in "${abi_libraries[@]}"; do
  IFS='|' read -r lib map macro headers baseline <<<"$entry"
  so=$build/$lib
  [ -e "$so" ] || { fail "$so not built"; continue; }
  mapped=$(map_exports "$map")
  declared=$(header_exports "$macro" "$headers")
  exported=$(library_exports "$so")
  missing=$(comm -23 <(echo "$declared") <(echo "$mapped" | sed 's/@@.*//'))
  stray=$(comm -13 <(echo "$declared") <(echo "$mapped" | sed 's/@@.*//'))
  [ -z "$missing" ] || fail "$lib: declared in $headers but not in $map: $(echo $missing)"
  [ -z "$stray" ] || fail "$lib: in $map but declared by no header: $(echo $stray)"
  unexported=$(comm -23 <(echo "$mapped") <(echo "$exported"))
  leaked=$(comm -13 <(echo "$mapped") <(echo "$exported"))
  [ -z "$unexported" ] || fail "$lib: in $map but not exported so: $(echo $unexported)"
  [ -z "$leaked" ] || fail "$lib: exported outside $map (or without its version): $(echo $leaked)"
  [ -n "$missing$stray$unexported$leaked" ] || echo "$lib: $(echo "$exported" | grep -c .) exports, each as $map says"
done
for lib in "${abi_passports[@]}"; do
  so=$build/$lib
  [ -e "$so" ] || { fail "$so not built"; continue; }
  exported=$(library_exports "$so")
  [ "$exported" = "$abi_passport_export" ] || fail "$lib exports $(echo $exported), not $abi_passport_export alone"
done

[ "$exports_only" = 1 ] && abi_libraries=()
if [ "$exports_only" = 0 ] && ! abi_build_usable "$build"; then
  fail "$build is not a RelWithDebInfo build without sanitizers, which the baseline is made from"
  abi_libraries=()
fi
[ "$exports_only" = 1 ] || echo "== layouts and signatures"
mkdir -p "$build/abi"
for entry in "${abi_libraries[@]}"; do
  IFS='|' read -r lib map macro headers baseline <<<"$entry"
  so=$build/$lib
  [ -e "$so" ] || continue
  [ -e "$baseline" ] || { fail "no baseline $baseline (abi/update.sh makes it)"; continue; }
  current=$build/abi/${lib%.so}.abi
  abi_dump "$so" "$current" || { fail "abidw could not read $so"; continue; }
  report=$(abi_diff "$baseline" "$current")
  status=$?
  # abidiff marks some incompatible changes (a function's parameter added,
  # a return type changed) as mere changes: anything but an addition is
  # taken as incompatible here.
  if (( status & 4 )) && grep -Eq '(summary:.* [1-9][0-9]* (Removed|Changed|removed|changed))|SONAME changed' <<<"$report"; then
    status=$((status | 8))
  fi
  if (( status & 8 )); then
    fail "$lib: incompatible ABI change against $baseline:"
    echo "$report"
  elif (( status & 3 )); then
    fail "$lib: abidiff could not compare (status $status)"
    echo "$report"
  elif (( status & 4 )); then
    echo "$lib: compatible changes against $baseline (abi/update.sh takes them into the baseline):"
    echo "$report"
  else
    echo "$lib: the same ABI as $baseline"
  fi
done

[ "$failed" = 0 ] && echo "ABI check passed" || echo "ABI check failed"
exit "$failed"
