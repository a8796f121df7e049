#!/usr/bin/env bash
# The desktop program on a virtual X display: its main window maps and shows the page
# (checked on a screenshot left in the build folder), and a second start on the same profile shows the
# "already running" dialog, which we dismiss, and exits 0 while the first runs on.
#   desktop_window.sh <bin dir> <output dir>
set -euo pipefail
bin="$1"
out="$2"

missing=()
for tool in Xvfb xdotool import; do command -v "$tool" >/dev/null 2>&1 || missing+=("$tool"); done
if ((${#missing[@]})); then
  if [[ "${CI:-}" == "true" ]]; then
    echo "FAIL: display tools missing under CI: ${missing[*]}" >&2
    exit 1
  fi
  echo "SKIP: display tools missing: ${missing[*]} (scripts/install-deps.sh installs them)"
  exit 77
fi

if [[ "${1:-}" != "--inner" ]]; then
  source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/own_display.sh"
  rc=0
  with_own_display 1600x1000x24 bash "$0" --inner "$bin" "$out" || rc=$?
  exit "$rc"
fi
bin="$2"
out="$3"

profile="$(mktemp -d)"
first_pid=""
cleanup() {
  if [[ -n "$first_pid" ]] && kill -0 "$first_pid" 2>/dev/null; then kill -KILL "$first_pid" 2>/dev/null || true; fi
  # The web view's helper processes outlive the window by a moment and may still be
  # writing their caches below it: a tree that will not go yet is tried again.
  for _ in {1..20}; do rm -rf "$profile" 2>/dev/null && break; sleep 0.25; done
}
trap cleanup EXIT
export VORNIK_CONFIG_DIR="$profile"

# Waits (bounded) until a visible window with exactly this name exists; prints its id.
wait_window() {
  local name="$1" tries="$2" id=""
  for ((i = 0; i < tries; i++)); do
    id="$(xdotool search --onlyvisible --name "^${name}\$" 2>/dev/null | head -1 || true)"
    if [[ -n "$id" ]]; then echo "$id"; return 0; fi
    sleep 0.25
  done
  return 1
}

"$bin/vornik" >"$out/e2e-first.log" 2>&1 &
first_pid=$!

main_id="$(wait_window Vornik 160)" || { echo "FAIL: the main window never mapped"; cat "$out/e2e-first.log"; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$main_id")"
echo "main window $main_id: ${WIDTH}x${HEIGHT}"
if ((WIDTH != 1280 || HEIGHT != 800)); then echo "FAIL: main window is ${WIDTH}x${HEIGHT}, want 1280x800"; exit 1; fi
# The page drew: the window's most common colour is one of the default theme's
# backgrounds (#0d1117 page, #161b22 panels, #090c10 rails), where a blank or unpainted
# view is white or grey. Waited for with a bound, not a fixed pause.
dominant=""
for ((i = 0; i < 240; i++)); do
  if import -window "$main_id" "$out/e2e-main-window.png" 2>/dev/null; then
    dominant="$(convert "$out/e2e-main-window.png" -format %c histogram:info:- 2>/dev/null | sort -rn | head -1)"
    if [[ "$dominant" =~ \#(0D1117|161B22|090C10) ]]; then break; fi
  fi
  dominant=""
  sleep 0.25
done
echo "screenshot: $out/e2e-main-window.png"
if [[ -z "$dominant" ]]; then
  echo "FAIL: the window never showed the page (its most common colour is not the theme's background)"
  convert "$out/e2e-main-window.png" -format %c histogram:info:- 2>/dev/null | sort -rn | head -3
  exit 1
fi
echo "page drawn: $dominant"

start=$(date +%s)
"$bin/vornik" >"$out/e2e-second.log" 2>&1 &
second_pid=$!
dialog_id="$(wait_window "Vornik уже запущен" 80)" || { echo "FAIL: no 'already running' dialog"; cat "$out/e2e-second.log"; kill -KILL $second_pid || true; exit 1; }
waited=$(( $(date +%s) - start ))
import -window root "$out/e2e-already-running.png"
echo "dialog $dialog_id after ${waited}s"
xdotool windowfocus --sync "$dialog_id" key --clearmodifiers Return
code=""
for ((i = 0; i < 40; i++)); do
  if ! kill -0 "$second_pid" 2>/dev/null; then
    wait "$second_pid" && code=0 || code=$?
    break
  fi
  sleep 0.25
done
if [[ -z "$code" ]]; then echo "FAIL: the second start did not end after the dialog"; kill -KILL "$second_pid" || true; exit 1; fi
if [[ "$code" != 0 ]]; then echo "FAIL: the second start exited $code"; exit 1; fi
if ! kill -0 "$first_pid" 2>/dev/null; then echo "FAIL: the first instance ended"; exit 1; fi

kill -TERM "$first_pid"
for ((i = 0; i < 40; i++)); do kill -0 "$first_pid" 2>/dev/null || break; sleep 0.25; done
if kill -0 "$first_pid" 2>/dev/null; then echo "FAIL: the first instance ignored SIGTERM"; exit 1; fi
wait "$first_pid" && code=0 || code=$?
first_pid=""
if [[ "$code" != 0 ]]; then echo "FAIL: the first instance exited $code"; cat "$out/e2e-first.log"; exit 1; fi
echo "PASS"
