#!/usr/bin/env bash
# Runs browser test files of the interface (paths under ui/); the packages are
# installed by the test run's set-up step (scripts/ui-deps.sh) first.
# VORNIK_E2E_LOCK=name holds /tmp/vornik-e2e-name.lock while the tests run: a test that
# must have a fixed port of the machine then waits for another checkout's suite too,
# which ctest's own resource lock cannot see.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/ui"
if [[ -n "${VORNIK_E2E_LOCK:-}" ]]; then
  exec flock "/tmp/vornik-e2e-${VORNIK_E2E_LOCK}.lock" node --test --test-concurrency=1 "$@"
fi
exec node --test --test-concurrency=1 "$@"
