#!/usr/bin/env bash
# Checks that a fresh clone on a bare Debian 12 gets through a README command
# by itself: a clean clone of REF in a minimal bookworm root (git, make,
# python3 and CA certificates only), chrooted, runs `make TARGET`. Run before
# a release; not part of make test.
#
#   scripts/bare-check.sh [REF [TARGET]]     (defaults: HEAD demo)
#
# The pristine root is built once under /var/cache/brisklet/bookworm; each
# check runs in a fresh copy of it (bookworm/check, kept until the next
# check for a look at what went wrong), its log in bookworm/check.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/chroot-lib.sh"
need_root "$@"

ref=${1:-HEAD}
target=${2:-demo}
repo=$(git -C "$here" rev-parse --show-toplevel)
sha=$(git -C "$repo" rev-parse --verify "$ref^{commit}") || die "no commit $ref in $repo"

dir=$CACHE/bookworm
take_lock "$dir.lock"
cached_root "$dir" bookworm git make python3 ca-certificates

check=$dir/check
cleanup() {
  trap - EXIT INT TERM HUP
  kill_inside "$check"
  unmount_below "$check"
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT
trap 'exit 143' TERM HUP

remove_root "$check"
cp -a "$dir/root" "$check"
# What this machine needs to reach the package registries: its name server,
# its CA bundle and pip's setting that points at it.
for f in /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt /etc/pip.conf; do
  [ -e "$f" ] && cp -L "$f" "$check$f"
done
git clone -q --no-checkout "$repo" "$check/root/brisklet"
git -C "$check/root/brisklet" cat-file -e "$sha^{commit}" 2>/dev/null ||
  git -C "$check/root/brisklet" fetch -q origin "$sha"
git -C "$check/root/brisklet" checkout -q --detach "$sha"

echo "=== make $target at $(git -C "$repo" log -1 --format='%h %s' "$sha") on bare Debian 12"
mount_system "$check"
start=$SECONDS
status=0
# In the background so a signal reaches the traps at once; SIGINT and SIGQUIT
# back to what a terminal gives, and the lock's fd 9 kept out.
(chroot "$check" /usr/bin/env -i --default-signal=INT,QUIT -C /root/brisklet \
   PATH="$CHROOT_PATH" HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
   nice -n 10 make "$target" 2>&1 | tee "$dir/check.log") 9>&- </dev/null &
wait $! || status=$?
echo "=== make $target exited $status after $((SECONDS - start)) s (log: $dir/check.log)"
exit "$status"
