#!/usr/bin/env bash
# Runs browser test files of the interface (paths under ui/); the packages are
# installed by the test run's set-up step (scripts/ui-deps.sh) first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/ui"
exec node --test --test-concurrency=1 "$@"
