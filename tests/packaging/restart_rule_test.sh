#!/bin/sh
# Runs restart_rule_test.js with Node.js (skipped where Node.js is missing).
# Usage: restart_rule_test.sh RULES_FILE
command -v node >/dev/null 2>&1 || { echo "node is not installed"; exit 77; }
exec node "$(dirname "$0")/restart_rule_test.js" "$1"
