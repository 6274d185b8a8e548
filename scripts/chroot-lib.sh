# Shared by the scripts that build and enter the Debian roots cached under
# /var/cache/brisklet (outside any clone, so every clone and CI run on this
# machine reuses them). Sourced, not run.

CACHE=${BRISKLET_CACHE:-/var/cache/brisklet}
CHROOT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The CPythons the Debian unstable root carries, in the order the suite runs
# under them; the host covers 3.10 to 3.13 (scripts/pythons.sh).
SID_PYTHONS=(python3.14 python3.15)

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# debootstrap, mount and chroot need root: go through sudo when it is there.
need_root() {
  [ "$(id -u)" -eq 0 ] && return
  command -v sudo >/dev/null || die "needs root (or sudo) for debootstrap, mount and chroot"
  exec sudo -- "$0" "$@"
}

# The Debian mirror this machine's own apt sources use.
debian_mirror() {
  local m
  m=$(grep -hoE 'https?://[^[:space:]]+/debian/?([[:space:]]|$)' \
        /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list \
        /etc/apt/sources.list 2>/dev/null | head -n1 | tr -d '[:space:]') || true
  echo "${m:-http://deb.debian.org/debian}"
}

# take_lock FILE: holds an exclusive lock on FILE (fd 9) until the script
# exits, saying so when another run holds it.
take_lock() {
  mkdir -p "$(dirname "$1")"
  exec 9>"$1"
  if ! flock -n 9; then
    echo "waiting for $1 (another run holds it)" >&2
    flock 9
  fi
}

# Mount points at or below DIR, deepest first.
mounts_below() {
  awk -v d="$1" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r
}

# Ends every process whose root directory is ROOT or a root nested in it
# (test servers and daemonised children included): a mount they hold would
# not come off.
kill_inside() {
  local root=$1 p r pids n
  for n in 1 2 3 4 5 6 7 8 9 10; do
    pids=()
    for p in /proc/[0-9]*; do
      r=$(readlink "$p/root" 2>/dev/null) || continue
      [[ "$r" == "$root" || "$r" == "$root"/* ]] && pids+=("${p#/proc/}")
    done
    [ ${#pids[@]} -eq 0 ] && return 0
    kill -KILL "${pids[@]}" 2>/dev/null || true
    sleep 0.2
  done
  echo "processes still running inside $root: ${pids[*]}" >&2
}

unmount_below() {
  local m
  for m in $(mounts_below "$1"); do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
  [ -z "$(mounts_below "$1")" ] || die "could not unmount everything below $1"
}

# What a Python test suite with subprocesses, signals, ptys, shared-memory
# semaphores and fork expects of a system: /proc, /sys and the host's /dev
# (with /dev/pts and /dev/shm). rslave keeps these mounts from propagating
# back to the host's /dev.
mount_system() {
  local root=$1
  mount -t proc proc "$root/proc"
  mount -t sysfs -o ro sysfs "$root/sys" 2>/dev/null || mount --rbind -o ro /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
}

# cached_root DIR SUITE PACKAGE...: a minimal Debian SUITE root with these
# packages in DIR/root, built once. DIR/ready is written last, so a build that
# died half way is redone, and names the packages, so changing the list
# rebuilds. A `check_root NEWROOT` function, if defined, must succeed on the
# new root; what it prints goes into the marker. ROOT_ARCH, if set, is the
# root's Debian architecture (run through qemu, see register_qemu). Call with
# DIR's lock held.
cached_root() {
  local dir=$1 suite=$2; shift 2
  local want="packages: $*${ROOT_ARCH:+ (arch $ROOT_ARCH)}" mirror start lines include
  if [ -z "${REBUILD:-}" ] && [ -f "$dir/ready" ] && grep -qxF "$want" "$dir/ready"; then
    return 0
  fi
  mirror=$(debian_mirror)
  echo "Building the Debian $suite root in $dir/root from $mirror (once)" >&2
  start=$SECONDS
  mkdir -p "$dir"
  remove_root "$dir/root.new"
  include=$(IFS=,; echo "$*")
  if ! nice -n 10 debootstrap --variant=minbase ${ROOT_ARCH:+--arch="$ROOT_ARCH"} --include="$include" \
         "$suite" "$dir/root.new" "$mirror" >"$dir/debootstrap.log" 2>&1; then
    tail -n 30 "$dir/debootstrap.log" >&2
    remove_root "$dir/root.new"
    die "debootstrap failed; the whole log is $dir/debootstrap.log"
  fi
  settle_root "$dir/root.new"
  lines=""
  if declare -F check_root >/dev/null; then
    lines=$(check_root "$dir/root.new") || die "the new $suite root in $dir/root.new is not usable"
  fi
  # Until here an old root and its marker stay usable.
  rm -f "$dir/ready"
  remove_root "$dir/root"
  mv "$dir/root.new" "$dir/root"
  {
    echo "$want"
    echo "mirror: $mirror"
    echo "built: $(date -u +%FT%TZ) in $((SECONDS - start)) s"
    [ -z "$lines" ] || echo "$lines"
  } >"$dir/ready.tmp"
  mv "$dir/ready.tmp" "$dir/ready"
  cat "$dir/ready" >&2
}

# Removes a root directory, never through something still mounted in it
# (a bind of /dev would take the host's device nodes with it).
remove_root() {
  [ -e "$1" ] || return 0
  kill_inside "$(realpath "$1")"
  unmount_below "$(realpath "$1")"
  rm -rf --one-file-system "$1"
}

# A root with no services started by package scripts and a resolvable
# localhost, whatever debootstrap copied from the host.
settle_root() {
  local root=$1
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  grep -qs '^127\.0\.0\.1[[:space:]].*localhost' "$root/etc/hosts" ||
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >>"$root/etc/hosts"
}

# register_qemu ARCH: lets the kernel run ARCH's programs (qemu-ARCH-static
# from Debian's qemu-user-static), also inside a chroot: the F flag opens the
# emulator when registering, so the root needs no copy of it. Registers
# nothing when the entry exists already.
register_qemu() {
  local arch=$1 conf=/usr/lib/binfmt.d/qemu-$1.conf
  [ -f "$conf" ] || die "no $conf: install qemu-user-static"
  [ -e /proc/sys/fs/binfmt_misc/register ] ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ -e "/proc/sys/fs/binfmt_misc/qemu-$arch" ] && return 0
  grep -v '^#' "$conf" | head -n1 >/proc/sys/fs/binfmt_misc/register
}
