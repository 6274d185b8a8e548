#!/usr/bin/env bash
# Installs the Debian packages the C++ tests need when they are missing:
# GoogleTest, the time-zone database and Clang (for the lock analysis).
set -euo pipefail
missing=()
for pkg in libgtest-dev tzdata clang; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
