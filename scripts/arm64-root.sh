#!/usr/bin/env bash
# Builds, once, a minimal Debian 12 arm64 root with CPython 3.11 and its
# headers, run on this machine through qemu-user-static: the aarch64 wheel is
# compiled against its libgcc_s and Python headers and tested in it with
# pytest (scripts/arm64-test.sh).
# Cached under /var/cache/brisklet/arm64 like the unstable root; prints the
# root's path.
#
#   scripts/arm64-root.sh [--rebuild]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/chroot-lib.sh"
need_root "$@"
[ "${1:-}" = --rebuild ] && REBUILD=1

register_qemu aarch64

check_root() {
  chroot "$1" /usr/bin/env -i PATH="$CHROOT_PATH" python3 -c '
import platform, sys, pytest
assert platform.machine() == "aarch64", platform.machine()
print("python3: Python %s on %s" % (sys.version.split()[0], platform.machine()))
'
}

dir=$CACHE/arm64
take_lock "$dir.lock"
ROOT_ARCH=arm64 cached_root "$dir" bookworm python3 python3-dev python3-pytest tzdata
echo "$dir/root"
