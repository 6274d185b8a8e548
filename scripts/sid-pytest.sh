#!/usr/bin/env bash
# Runs a wheel's Python test suite under each CPython of the Debian unstable
# root (scripts/sid-root.sh builds it), the way the host runs it: pytest from
# inside a fresh copy of the tests directory.
#
#   scripts/sid-pytest.sh WHEEL TESTS_DIR [-- PYTEST_ARGS...]
#
# The root has no pip: the wheel is unpacked into a directory in the root and
# put on PYTHONPATH. /proc, /sys and /dev are mounted for the run and come
# off again however it ends. Exits non-zero if any interpreter fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/chroot-lib.sh"
need_root "$@"

[ $# -ge 2 ] || die "usage: $0 WHEEL TESTS_DIR [-- PYTEST_ARGS...]"
wheel=$(realpath -e "$1") || die "no wheel $1"
tests=$(realpath -e "$2") || die "no tests directory $2"
shift 2
[ "${1:-}" = -- ] && shift
pytest_args=("$@")

# One run at a time, and never while sid-root.sh replaces the root.
dir=$CACHE/sid
take_lock "$dir.lock"
root=$(realpath -e "$dir/root" 2>/dev/null) && [ -f "$dir/ready" ] ||
  die "no Debian unstable root yet: run scripts/sid-root.sh"
# A run killed outright (SIGKILL) could not clean up after itself.
kill_inside "$root"
unmount_below "$root"
rm -rf --one-file-system "$root"/tmp/brisklet-run.*

run=""
cleanup() {
  trap - EXIT INT TERM HUP
  kill_inside "$root"
  unmount_below "$root"
  [ -z "$run" ] || rm -rf --one-file-system "$run"
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT
trap 'exit 143' TERM HUP

run=$(mktemp -d "$root/tmp/brisklet-run.XXXXXX")
inner=${run#"$root"}
python3 -m zipfile -e "$wheel" "$run/site"
mount_system "$root"

failed=()
for py in "${SID_PYTHONS[@]}"; do
  version=$(chroot "$root" "$py" -c 'import sys; print(sys.version.split()[0])')
  echo "=== pytest on CPython $version ($py in $root)"
  rm -rf "$run/tests"
  cp -r "$tests" "$run/tests"
  # In the background so a signal reaches the traps at once, not after
  # pytest ends. A background command starts with SIGINT and SIGQUIT
  # ignored, which Python would keep (no KeyboardInterrupt): reset both as a
  # run from a terminal has them. fd 9 (the lock) stays out of the tests.
  chroot "$root" /usr/bin/env -i --default-signal=INT,QUIT -C "$inner/tests" \
    PATH="$CHROOT_PATH" HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    ${TZ+"TZ=$TZ"} ${CI+"CI=$CI"} PYTHONPATH="$inner/site" \
    "$py" -m pytest -q -p no:cacheprovider . "${pytest_args[@]}" 9>&- </dev/null &
  status=0
  wait $! || status=$?
  # pytest's summary can read all green while the interpreter still dies
  # on the way out: the exit status decides.
  if [ "$status" -gt 128 ]; then
    failed+=("$py (killed by SIG$(kill -l "$status"))")
  elif [ "$status" -ne 0 ]; then
    failed+=("$py (exit $status)")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "pytest failed under: ${failed[*]}" >&2
  exit 1
fi
