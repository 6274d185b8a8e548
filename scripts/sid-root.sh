#!/usr/bin/env bash
# Builds, once, a minimal Debian unstable root with the CPythons newer than
# Debian 12 has (3.14, 3.15), pytest, pytest-xdist and gunicorn, so the one
# abi3 wheel is tested on them too (scripts/sid-pytest.sh). Cached under
# /var/cache/brisklet/sid (the marker `ready` there records the interpreter
# versions); prints the root's path.
#
#   scripts/sid-root.sh [--rebuild]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/chroot-lib.sh"
need_root "$@"
[ "${1:-}" = --rebuild ] && REBUILD=1

# Each interpreter must run pytest and import gunicorn before the root counts.
check_root() {
  local py
  for py in "${SID_PYTHONS[@]}"; do
    chroot "$1" /usr/bin/env -i PATH="$CHROOT_PATH" "$py" -c '
import sys, pytest, gunicorn, xdist
print("%s: Python %s, pytest %s, xdist %s, gunicorn %s" % (
    sys.argv[1], sys.version.split()[0], pytest.__version__, xdist.__version__,
    gunicorn.__version__))
' "$py" || return 1
  done
}

dir=$CACHE/sid
take_lock "$dir.lock"
# python3-pytest, python3-pytest-xdist and python3-gunicorn are pure Python in
# /usr/lib/python3/dist-packages, which every python3.x there imports from.
cached_root "$dir" sid "${SID_PYTHONS[@]}" python3-pytest python3-pytest-xdist python3-gunicorn tzdata
echo "$dir/root"
