#!/bin/sh
# Checks the system unit with systemd's own verifier. The unit names the installed program;
# here it points at the built one, which is the only change.
# Usage: verify_unit.sh UNIT_FILE PROGRAM
set -eu
unit=$1
program=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed; nothing to verify"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/vantry |ExecStart=$program |" "$unit" >"$work/vantry.service"
grep -q "^ExecStart=$program --headless\$" "$work/vantry.service" || {
  echo "the unit does not start $program --headless"
  exit 1
}
# Warnings are failures too: a misspelt key is only a warning to systemd.
out=$(systemd-analyze verify "$work/vantry.service" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "unit verified"
