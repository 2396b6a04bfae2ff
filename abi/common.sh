# SPDX-License-Identifier: MIT
# What the ABI scripts share: the libraries under check, with their symbol
# maps, the export macro of their headers, the headers and the baseline,
# and the one way abidw is run (the baseline and the build's view must be
# made alike, or they differ in what they leave out).
# Sourced by abi/check.sh and abi/update.sh, from the repository root.

# name | symbol map | export macro | headers (a glob) | baseline
abi_libraries=(
  "libkxvisasvc.so|src/kxvisasvc.map|KXVISA_EXPORT|include/kxvisa/*.h|abi/libkxvisasvc.abi"
  "libkxvisa.so|src/core/kxvisa.map|KXVISA_CORE_EXPORT|include/visa.h|abi/libkxvisa.abi"
)
# The passports: each exports its entry alone, in the passports' node.
abi_passports=(libkxvisa_tcpip_socket.so libkxvisa_hislip.so libkxvisa_vxi11.so libkxvisa_asrl.so)
abi_passport_export="kxvisaPassportEntry@@KXVISA_PASSPORT_1.0"

# abi_build_usable BUILD_DIR: whether the build is of the kind the baseline
# comes from - RelWithDebInfo (the default) without sanitizers. Other kinds
# keep other types in their debug information (and libabigail 2.2 cannot
# read every one of them), so a comparison across kinds would report
# differences that are none.
abi_build_usable() {
  local cache=$1/CMakeCache.txt
  [ -e "$cache" ] && grep -Eq '^CMAKE_BUILD_TYPE:[A-Z]*=(RelWithDebInfo)?$' "$cache" &&
    ! grep -Eq '^KXVISA_SANITIZE:[A-Z]*=.+' "$cache"
}

# abi_dump LIBRARY OUT: the library's ABI as libabigail sees it, limited to
# the types of the public headers (every type the headers define, reachable
# from an export or not: the shared section's records are not), without
# paths and source locations, which change with every checkout and every
# edited comment and say nothing about the ABI.
abi_dump() {
  abidw --headers-dir include --drop-private-types --load-all-types --no-corpus-path --no-comp-dir-path --no-show-locs \
    --out-file "$2" "$1"
}

# abi_diff BASELINE CURRENT: abidiff's report and exit status (bit 8: an
# incompatible change), for the types of the public headers.
abi_diff() {
  abidiff --non-reachable-types --suppressions abi/public.suppr "$1" "$2"
}
