#!/usr/bin/env bash
# Runs one npm script of the interface (test, typecheck, e2e), installing its
# packages first on a fresh machine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/ui-deps.sh"
cd "$root/ui"
exec npm run --silent "$@"
