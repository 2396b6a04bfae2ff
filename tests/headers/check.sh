#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles every public header on its own, and the standard and services
# headers together in both orders, as C99, C11, C++11 and C++20 with
# -pedantic-errors and every warning an error; then checks that the
# headers' compile-time assert refuses a false condition in each of those
# languages (a fallback that accepted everything would hide a wrong layout).
#
#   check.sh SOURCE_DIR CC CXX [FLAG...]
#
# FLAG... go to every compilation (for example the 32-bit targets' flags).
set -uo pipefail
src=$1 cc=$2 cxx=$3
shift 3
flags=(-pedantic-errors -Wall -Wextra -Werror "$@" -I"$src/include" -I"$src/tests" -fsyntax-only)
failed=0 passed=0

compile() {  # compile LANG STD FILE|-
  local compiler=$cc
  [ "$1" = c++ ] && compiler=$cxx
  "$compiler" -std="$2" "${flags[@]}" -x "$1" "$3" 2>&1
}
check() {  # check WHAT LANG STD FILE|-   (stdin: the unit when FILE is -)
  local what=$1 out
  shift
  if out=$(compile "$@"); then
    passed=$((passed + 1))
  else
    printf 'FAILED: %s as %s with %s\n%s\n' "$what" "$2" "$(basename "$cc")" "$out"
    failed=$((failed + 1))
  fi
}

languages=("c c99" "c c11" "c++ c++11" "c++ c++20")
for language in "${languages[@]}"; do
  set -- $language
  for header in "$src"/include/*.h "$src"/include/kxvisa/*.h; do
    name=${header#"$src"/include/}
    check "$name" "$1" "$2" - <<<"#include \"$name\""
  done
  for unit in "$src"/tests/core/headers_standard_first.c "$src"/tests/core/headers_services_first.c; do
    check "$(basename "$unit")" "$1" "$2" "$unit"
  done
  # A false condition must not compile.
  if compile "$1" "$2" - >/dev/null <<<'#include "kxvisa/types.h"
KXVISA_STATIC_ASSERT(sizeof(int) == 0, "int has no size");'; then
    printf 'FAILED: KXVISA_STATIC_ASSERT accepts a false condition as %s with %s\n' "$2" "$(basename "$cc")"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done

# Before C11 the C library's headers may define _Static_assert themselves
# (glibc does, other C libraries do not): the headers use it only through
# KXVISA_STATIC_ASSERT, which never relies on that.
if grep -n '_Static_assert' "$src"/include/*.h "$src"/include/kxvisa/*.h | grep -v 'define KXVISA_STATIC_ASSERT'; then
  echo "FAILED: _Static_assert used directly in a public header (use KXVISA_STATIC_ASSERT)"
  failed=$((failed + 1))
fi

# Every export of the public headers (the services' and visa.h) has its own
# comment block right before it (the reference manual is made from them).
undocumented=$(awk '
  FNR == 1 { last = "" }
  /^KXVISA_(CORE_)?EXPORT / && last !~ /\*\/ *$/ { name = $0; sub(/\(.*/, "", name); sub(/.*[ *]/, "", name); print FILENAME ": " name }
  NF { last = $0 }
' "$src"/include/*.h "$src"/include/kxvisa/*.h)
if [ -n "$undocumented" ]; then
  printf 'FAILED: exports without a comment block right before them:\n%s\n' "$undocumented"
  failed=$((failed + 1))
fi

echo "headers with $(basename "$cc") and $(basename "$cxx"): $passed passed, $failed failed"
[ "$failed" = 0 ]
