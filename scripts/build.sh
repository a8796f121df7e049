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
# Paths below the checkout are hashed relative to it, so a clone in another folder (CI's)
# reuses what a developer's build compiled.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

# Developers and CI build with one set of flags, so each serves the other from the
# cache. Debug information is a quarter of a two-core build and CI never reads it;
# VORNIK_DEBUG_INFO=1 brings it back for a debugging session (in its own build folder).
ci_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
if [[ -n "${VORNIK_DEBUG_INFO:-}" ]]; then
  ci_flags=()
fi
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNIK_BUILD_TESTS=ON "${ci_flags[@]}" "$@"
fi
# VORNIK_BUILD_TARGETS="a b" builds only those targets (scripts/package: the two programs).
targets=()
if [[ -n "${VORNIK_BUILD_TARGETS:-}" ]]; then
  read -ra names <<<"$VORNIK_BUILD_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$build" --parallel "${VORNIK_JOBS:-$(nproc)}" "${targets[@]}"
