#!/bin/sh
# Checks the system unit with systemd's own verifier and its security rating. The unit names
# the installed program; here it points at the built one, which is the only change.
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
# The station faces the network: its fence must stay tight (0 none .. 10 no fence at all).
exposure=$(cd "$work" && systemd-analyze security --offline=yes vantry.service 2>&1 | sed -n 's/.*Overall exposure level for vantry.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || { echo "systemd-analyze security gave no exposure level"; exit 1; }
if ! (cd "$work" && systemd-analyze security --offline=yes --threshold=30 vantry.service >/dev/null 2>&1); then
  echo "the unit's exposure level is $exposure, above 3.0"
  exit 1
fi
echo "unit verified, exposure level $exposure"
