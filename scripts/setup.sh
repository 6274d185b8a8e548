#!/usr/bin/env bash
# Installs the Debian packages that a README command needs, and only those
# that are missing, so a rerun on a set-up machine touches nothing.
#
#   scripts/setup.sh demo   # make demo: compiler, Python headers and venv
#   scripts/setup.sh wheel  # make wheel: Python headers and venv, and the
#                           # emulated arm64 root (zig comes from PyPI)
#   scripts/setup.sh test   # make test: all of the above, test tools, servers
set -euo pipefail

demo=(g++ make python3 python3-dev python3-venv tzdata ca-certificates)
# debootstrap and qemu-user-static build and run the Debian 12 arm64 root
# (scripts/arm64-root.sh) that the aarch64 wheel is built against and tested
# in; debootstrap also builds the Debian unstable root that carries the
# newest CPythons (scripts/sid-root.sh).
wheel=(make python3 python3-dev python3-venv ca-certificates debootstrap
       debian-archive-keyring qemu-user-static)
# clang for the -Wthread-safety build; on Debian 12 postgresql is 15 and
# redis-server 7, for the tests marked `cluster` (pgbouncer in front of
# PostgreSQL for some of them).
test=("${demo[@]}" debootstrap debian-archive-keyring qemu-user-static
      libgtest-dev clang postgresql redis-server pgbouncer)

case "${1:-}" in
  demo) wanted=("${demo[@]}") ;;
  wheel) wanted=("${wheel[@]}") ;;
  test) wanted=("${test[@]}") ;;
  *) echo "usage: $0 demo|wheel|test" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  # `dpkg -s` also succeeds for a removed package whose config files remain.
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" = installed ] ||
    missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "brisklet needs these Debian packages: ${missing[*]}" >&2
  echo "Install them as root, then rerun:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "Installing Debian packages: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
