#!/usr/bin/env bash
# Prints one interpreter path per CPython from 3.10 to 3.13 that this machine
# has; 3.14 and newer run in the Debian unstable root (scripts/sid-pytest.sh).
# pyenv shims exist for versions that are not active, so each candidate is
# asked to run before it is listed.
for v in 3.10 3.11 3.12 3.13; do
  for cand in $(command -v "python$v" 2>/dev/null) "$HOME"/.pyenv/versions/"$v".*/bin/python"$v"; do
    if [ -x "$cand" ] && "$cand" -c 'import sys' >/dev/null 2>&1; then
      echo "$cand"
      break
    fi
  done
done
