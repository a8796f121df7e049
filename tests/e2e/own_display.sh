# Sourced by the desktop tests: a command on an X display of its own. Xvfb picks a free
# display number itself and names it on a descriptor once it serves; `xvfb-run -a`
# guesses a number from lock files instead, and two tests starting together can guess
# the same one, the second then running on no display at all. -noreset: by default the
# server resets each time its last client leaves, and a client that connects during the
# reset (a window's start racing the script's own xdotool polls) is refused ("unable to
# open display") or cut off ("X connection ... broken").
#   with_own_display <screen, e.g. 1600x1000x24> <command...>
with_own_display() {
  local screen="$1"
  shift
  local dir
  dir="$(mktemp -d)"
  Xvfb -screen 0 "$screen" -nolisten tcp -noreset -displayfd 3 3>"$dir/display" 2>"$dir/xvfb.log" &
  local xvfb=$!
  local i
  for ((i = 0; i < 300; i++)); do
    [[ -s "$dir/display" ]] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -s "$dir/display" ]]; then
    echo "FAIL: Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    kill "$xvfb" 2>/dev/null || true
    rm -rf "$dir"
    return 1
  fi
  local rc=0
  DISPLAY=":$(head -n1 "$dir/display")" "$@" || rc=$?
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$dir"
  return "$rc"
}
