#!/usr/bin/env bash
# Installs the interface's npm packages from ui/package-lock.json. Safe to run
# again: it reinstalls only when node_modules is missing or older than the lock.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ui="$root/ui"
stamp="$ui/node_modules/.package-lock.json"

if [[ -f "$stamp" && "$stamp" -nt "$ui/package-lock.json" ]]; then
  exit 0
fi
echo "ui-deps: npm ci in ui/"
cd "$ui"
npm ci --no-audit --no-fund --loglevel=error
touch "$stamp"
