#!/usr/bin/env bash
# Usage: test-wheel-in-root.sh ROOT WHEEL [PYTEST ARGS...]
#
# Runs the Python tests against WHEEL inside another Debian userland, ROOT (a
# debootstrap tree with python3.X and python3-pytest), to show that the module
# loads and works on a glibc, libgcc_s and libstdc++ other than the build
# machine's. Every CPython in ROOT that has pytest runs the suite once as is
# and once with ROOT's libstdc++ preloaded, as another C++ extension would
# bring it: our statically linked copy must not mix with it.
#
# ROOT itself is left as it is: the wheel, the tests and docs, /proc, /dev and
# a scratch /tmp are mounted in a private mount namespace that ends with the
# script. A shared lock on ROOT.lock keeps whoever rebuilds ROOT from doing so
# under us.
set -euo pipefail
root=$(realpath "$1")
wheel=$(realpath "$2")
shift 2
pytest_args=${*:-.}
src=$(realpath "$(dirname "$0")/..")
[ -x "$root/usr/bin/env" ] || { echo "no userland at $root" >&2; exit 1; }

exec 9>"$root.lock"
flock -s 9

# Run inside ROOT, with the wheel unpacked at /tmp/site and the source tree at
# /tmp/src.
inner='
set -euo pipefail
echo "userland: $(. /etc/os-release; echo "$PRETTY_NAME"), $(ldd --version | head -1)"
cd /tmp/src/tests/python
libstdcxx=/usr/lib/x86_64-linux-gnu/libstdc++.so.6
ran=0 failed=0
for py in /usr/bin/python3.[0-9]*; do
  case $py in *-config) continue ;; esac
  "$py" -c "import pytest" 2>/dev/null || continue
  "$py" -c "if 1:
    import sys, brisklet
    assert brisklet.__file__.startswith(\"/tmp/site/\"), brisklet.__file__
    print(\"=== CPython\", sys.version.split()[0], brisklet.__file__)"
  "$py" -m pytest -q -p no:cacheprovider $pytest_args || { echo "exit $?"; failed=$((failed + 1)); }
  echo "=== again with $libstdcxx preloaded"
  LD_PRELOAD=$libstdcxx "$py" -m pytest -q -p no:cacheprovider $pytest_args || { echo "exit $?"; failed=$((failed + 1)); }
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "no CPython with pytest in this userland" >&2; exit 1; }
[ "$failed" -eq 0 ] || { echo "$failed of $((2 * ran)) runs failed" >&2; exit 1; }
'

export root wheel src inner pytest_args
unshare --mount --propagation private bash -euo pipefail -c '
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir "$root/tmp/site" "$root/tmp/src"
  (cd "$root/tmp/site" && python3 -m zipfile -e "$wheel" .)
  mount --bind -o ro "$src" "$root/tmp/src"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp LANG=C.UTF-8 \
    PYTHONPATH=/tmp/site PYTHONDONTWRITEBYTECODE=1 pytest_args="$pytest_args" bash -c "$inner"
'
