#!/usr/bin/env bash
# Configures and builds into build/ (shared by scripts/test and scripts/run).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORNIK_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/ui-deps.sh"

# ccache keeps rebuilds cheap; these settings let it serve precompiled headers too.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# On CI no one reads debug information, and writing and linking it is a quarter of a
# two-core build.
ci_flags=()
if [[ -n "${CI:-}" ]]; then
  ci_flags+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
fi
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNIK_BUILD_TESTS=ON "${ci_flags[@]}" "$@"
fi
cmake --build "$build" --parallel "$(nproc)"
