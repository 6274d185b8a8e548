#!/usr/bin/env bash
# Runs Python tests against the aarch64 wheel in the Debian 12 arm64 root
# (scripts/arm64-root.sh builds it), every program emulated by qemu.
#
#   scripts/arm64-test.sh WHEEL TESTS_DIR [PYTEST ARGS...]
#
# The root has no pip: the wheel is unpacked into a scratch /tmp of the root
# and put on PYTHONPATH, and the tests are mounted read-only beside it, in a
# private mount namespace that ends with the script, so the root itself is
# left as it is. A shared lock keeps whoever rebuilds the root from doing so
# under us.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/chroot-lib.sh"
need_root "$@"

[ $# -ge 2 ] || die "usage: $0 WHEEL TESTS_DIR [PYTEST ARGS...]"
wheel=$(realpath -e "$1") || die "no wheel $1"
tests=$(realpath -e "$2") || die "no tests directory $2"
shift 2
root=$("$here/arm64-root.sh")
register_qemu aarch64

exec 9>"$CACHE/arm64.lock"
flock -s 9

inner='
set -euo pipefail
python3 -c "if 1:
    import platform, sys, brisklet
    assert brisklet.__file__.startswith(\"/tmp/site/\"), brisklet.__file__
    print(\"=== CPython\", sys.version.split()[0], \"on\", platform.machine(), brisklet.__file__)"
cd /tmp/tests
exec python3 -m pytest -q -p no:cacheprovider "$@"
'

export root wheel tests inner
unshare --mount --propagation private bash -euo pipefail -c '
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir "$root/tmp/site" "$root/tmp/tests"
  (cd "$root/tmp/site" && python3 -m zipfile -e "$wheel" .)
  mount --bind -o ro "$tests" "$root/tmp/tests"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp LANG=C.UTF-8 \
    PYTHONPATH=/tmp/site PYTHONDONTWRITEBYTECODE=1 bash -c "$inner" inner "$@"
' outer "$@"
