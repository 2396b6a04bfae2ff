# SPDX-License-Identifier: MIT
# Sourced by the CI jobs: install_packages PACKAGE... installs Debian
# packages when run as root (refreshing the lists only when an install
# fails without), and otherwise assumes they are there.
install_packages() {
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null \
      || { apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" >/dev/null; }
  else
    echo "not root: assuming $* are installed"
  fi
}
