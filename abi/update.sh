#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Refreshes the ABI baseline (abi/*.abi) from a build, deliberately: after
# a compatible change that abi/check.sh reported (new exports, new types),
# or for a new major release. Run abi/check.sh first and read its report.
#
#   abi/update.sh [BUILD_DIR]      (default: build-abi)
#
# The build must be RelWithDebInfo without sanitizers, as .ci/jobs/abi.sh
# makes it, from Debian 12's compiler like CI's.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-abi}
source abi/common.sh
abi_build_usable "$build" || { echo "abi/update.sh: $build is not a RelWithDebInfo build without sanitizers"; exit 1; }
for entry in "${abi_libraries[@]}"; do
  IFS='|' read -r lib map macro headers baseline <<<"$entry"
  abi_dump "$build/$lib" "$baseline"
  echo "$baseline: from $build/$lib"
done
