#!/usr/bin/env bash
# The desktop program's first paint against its window's own appearance, on a virtual X
# display: for each round a fresh profile, the program started, and from that moment the
# time until its main window is mapped and visible, and until the page has drawn (the
# window's most common colour is one of the default theme's backgrounds instead of the
# web view's white). Prints the medians, their ratio and the machine's load.
#   bench/gtk_first_paint.sh [rounds] [bin dir]
set -euo pipefail
# scripts/bench --quick (VORNIK_BENCH_QUICK=1): 3 rounds.
quick_rounds=5
[[ -n "${VORNIK_BENCH_QUICK:-}" && "${VORNIK_BENCH_QUICK}" != 0 ]] && quick_rounds=3
rounds="${1:-$quick_rounds}"
bin="${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/bin}"

# A desktop session has its own message bus; without one, GIO starts a bus of its own
# for every start (dbus-launch), which no user's start pays.
if [[ "${3:-}" != "--inner" ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- bash "$0" "$rounds" "$bin" --inner
fi

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "load before: $(cat /proc/loadavg)"
shot="$(mktemp --suffix .png)"
windows=() paints=()
for ((r = 1; r <= rounds; r++)); do
  profile="$(mktemp -d)"
  start=$(now_ms)
  VORNIK_CONFIG_DIR="$profile" "$bin/vornik" >/dev/null 2>&1 &
  pid=$!
  id=""
  until [[ -n "$id" ]]; do
    id="$(xdotool search --onlyvisible --name '^Vornik$' 2>/dev/null | head -1 || true)"
    (($(now_ms) - start > 60000)) && { echo "the window never mapped" >&2; kill -KILL $pid; exit 1; }
  done
  mapped=$(now_ms)
  painted=""
  until [[ -n "$painted" ]]; do
    if import -window "$id" "$shot" 2>/dev/null &&
      convert "$shot" -format %c histogram:info:- 2>/dev/null | sort -rn | head -1 | grep -qE '#(0D1117|161B22|090C10)'; then
      painted=$(now_ms)
    fi
    (($(now_ms) - start > 60000)) && { echo "the page never drew" >&2; kill -KILL $pid; exit 1; }
  done
  kill -TERM $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  rm -rf "$profile"
  windows+=($((mapped - start)))
  paints+=($((painted - start)))
  echo "round $r: window ${windows[-1]} ms, page drawn ${paints[-1]} ms"
done
rm -f "$shot"
w=$(printf '%s\n' "${windows[@]}" | median)
p=$(printf '%s\n' "${paints[@]}" | median)
echo "medians of $rounds: window visible $w ms, page drawn $p ms"
ratio=$(for ((i = 0; i < rounds; i++)); do awk -v p="${paints[i]}" -v w="${windows[i]}" 'BEGIN { printf "%.3f\n", p / w }'; done | median)
echo "ratio page drawn / window visible, median of the rounds' ratios: $ratio (target <= 1.5)"
ratios=$(for ((i = 0; i < rounds; i++)); do awk -v p="${paints[i]}" -v w="${windows[i]}" 'BEGIN { printf "%.4f\n", p / w }'; done | paste -sd,)
# The line scripts/bench collects (bench/result.hpp has its fields).
echo "RESULT {\"key\":\"first-paint\",\"what\":\"desktop program's page drawn vs its window visible, fresh profile (median of $rounds)\",\"ours\":$p,\"reference\":$w,\"unit\":\"ms\",\"ratios\":[$ratios],\"ratio\":\"page drawn / window visible\"}"
echo "load after: $(cat /proc/loadavg)"
