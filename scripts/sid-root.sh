#!/usr/bin/env bash
# Builds, once, a minimal Debian unstable root with the CPythons newer than
# Debian 12 has (3.14, 3.15), pytest and gunicorn, so the one abi3 wheel is
# tested on them too (scripts/sid-pytest.sh). Cached under
# /var/cache/brisklet/sid; prints the root's path.
#
#   scripts/sid-root.sh [--rebuild]
#
# The marker file `ready` is written last, so a build that died half way is
# redone; it records what the root holds, and a change to the package list
# below rebuilds it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/chroot-lib.sh"
need_root "$@"

# python3-pytest and python3-gunicorn are pure Python in
# /usr/lib/python3/dist-packages, which every python3.x there imports from.
packages=("${SID_PYTHONS[@]}" python3-pytest python3-gunicorn tzdata)
dir=$CACHE/sid
root=$dir/root
marker=$dir/ready
want="packages: ${packages[*]}"

take_lock "$dir.lock"
if [ "${1:-}" != --rebuild ] && [ -f "$marker" ] && grep -qxF "$want" "$marker"; then
  echo "$root"
  exit 0
fi

mirror=$(debian_mirror)
echo "Building the Debian unstable root in $root from $mirror (once)" >&2
start=$SECONDS
rm -f "$marker"
remove_root "$root.new"
mkdir -p "$dir"
include=$(IFS=,; echo "${packages[*]}")
if ! nice -n 10 debootstrap --variant=minbase --include="$include" \
       sid "$root.new" "$mirror" >"$dir/debootstrap.log" 2>&1; then
  tail -n 30 "$dir/debootstrap.log" >&2
  remove_root "$root.new"
  die "debootstrap failed; the whole log is $dir/debootstrap.log"
fi
settle_root "$root.new"

# Each interpreter must run pytest and import gunicorn before the root counts.
versions=()
for py in "${SID_PYTHONS[@]}"; do
  v=$(chroot "$root.new" /usr/bin/env -i PATH="$CHROOT_PATH" "$py" -c '
import sys, pytest, gunicorn
print("%s: Python %s, pytest %s, gunicorn %s" % (
    sys.argv[1], sys.version.split()[0], pytest.__version__, gunicorn.__version__))
' "$py") || die "$py in the new root cannot import pytest and gunicorn"
  versions+=("$v")
done

remove_root "$root"
mv "$root.new" "$root"
{
  echo "$want"
  echo "mirror: $mirror"
  echo "built: $(date -u +%FT%TZ) in $((SECONDS - start)) s"
  printf '%s\n' "${versions[@]}"
} >"$marker.tmp"
mv "$marker.tmp" "$marker"
cat "$marker" >&2
echo "$root"
