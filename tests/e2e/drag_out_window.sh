#!/usr/bin/env bash
# The desktop program on a virtual X display, connected to a loopback sshd whose SFTP
# starts in a folder holding "report.txt": the file is pressed in the file manager with
# the left button, dragged (the program downloads it and starts a desktop file drag),
# carried over the bare screen where nothing takes drops and released there. The drag
# ends without a drop, so the copy is saved into the test home's Downloads as
# "report (1).txt" beside the "report.txt" already there. Elements are found through
# the accessibility bus (their screen extents), the mouse is moved by xdotool.
#   drag_out_window.sh <bin dir> <output dir>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [[ "${1:-}" != "--inner" ]]; then
  missing=()
  for tool in Xvfb xdotool xwininfo import dbus-run-session /usr/sbin/sshd ssh-keygen /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null 2>&1 || [[ -x "$tool" ]] || missing+=("$tool")
  done
  /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' 2>/dev/null ||
    missing+=("python3-gi with gir1.2-atspi-2.0")
  if ((${#missing[@]})); then
    if [[ "${CI:-}" == "true" ]]; then
      echo "FAIL: tools missing under CI: ${missing[*]}" >&2
      exit 1
    fi
    echo "SKIP: tools missing: ${missing[*]} (scripts/install-deps.sh installs them)"
    exit 77
  fi
  source "$here/own_display.sh"
  rc=0
  with_own_display 1600x1000x24 dbus-run-session -- bash "$0" --inner "$@" || rc=$?
  exit "$rc"
fi
bin="$2"
out="$3"

work="$(mktemp -d)"
app_pid=""
sshd_pid=""
cleanup() {
  if [[ -n "$app_pid" ]] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  if [[ -n "$sshd_pid" ]] && kill -0 "$sshd_pid" 2>/dev/null; then kill -TERM "$sshd_pid" 2>/dev/null || true; fi
  # The web view's helper processes outlive the window by a moment and may still be
  # writing their caches below it: a tree that will not go yet is tried again.
  for _ in {1..20}; do rm -rf "$work" 2>/dev/null && break; sleep 0.25; done
}
trap cleanup EXIT
chmod 755 "$work"

# The login: a dedicated /bin/sh account when we are root (root's rc files are slow),
# else ourselves.
login="$(id -un)"
if [[ "$login" == root ]]; then
  sh "$here/../harness/test_user.sh" >/dev/null
  login=vornikpw
fi

# The server: key login only, SFTP starting in the folder that holds the file.
remote="$work/remote"
mkdir -p "$remote"
printf 'from the server\n' >"$remote/report.txt"
chmod 755 "$remote"
chmod 644 "$remote/report.txt"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -C vornik-e2e -f "$work/id_ed25519"
cp "$work/id_ed25519.pub" "$work/authorized_keys"
chmod 644 "$work/authorized_keys"
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_ed25519
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin yes
LogLevel ERROR
Subsystem sftp internal-sftp -d $remote
EOF
mkdir -p /run/sshd 2>/dev/null || true
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$out/e2e-drag-sshd.log" &
sshd_pid=$!
for ((i = 0; i < 200; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

# The program's own home (Downloads with the name taken), profile and temporary base.
home="$work/home"
mkdir -p "$home/Downloads" "$work/profile" "$work/tmp"
printf 'mine\n' >"$home/Downloads/report.txt"
cat >"$work/profile/servers.json" <<EOF
[{"id":"drag-e2e","name":"drag-e2e","host":"127.0.0.1","port":$port,"username":"$login","authType":"key","privateKeyPath":"$work/id_ed25519","connection":"ssh"}]
EOF

HOME="$home" XDG_CONFIG_HOME="$home/.config" TMPDIR="$work/tmp" VORNIK_CONFIG_DIR="$work/profile" \
  "$bin/vornik" >"$out/e2e-drag.log" 2>&1 &
app_pid=$!

fail() {
  echo "FAIL: $*"
  import -window root "$out/e2e-drag-fail.png" 2>/dev/null || true
  echo "screenshot: $out/e2e-drag-fail.png"
  tail -20 "$out/e2e-drag.log"
  # Whether the drag's download ran and where its copy went tell a drag that never
  # began from one whose file never came.
  echo "action log:"; cat "$work/profile/action-log/"* 2>/dev/null | tail -5 | cut -c1-400 || true
  echo "Downloads:"; ls -la "$home/Downloads" 2>/dev/null || true
  exit 1
}
# The centre of a page element, waited for with a bound.
at() { /usr/bin/python3 "$here/atspi_find.py" "$@"; }
click() {
  local xy
  xy="$(at "$@")" || fail "no element «$1»"
  # shellcheck disable=SC2086
  xdotool mousemove $xy click 1
}

xy="$(at drag-e2e "" 90)" || fail "the server rail never showed drag-e2e"
# The row's own connect button, one press: a double-click is two presses within GTK's
# double-click time as the X server stamps them, and xdotool starved on a loaded
# two-core machine sent the second too late, leaving the row merely selected.
# shellcheck disable=SC2086
xdotool mousemove $xy
click "Подключиться" "push button"
click "Доверять и запомнить" "push button"
# The file manager waits for the connection, as a user does.
at Подключено "" 60 >/dev/null || fail "the session never connected"
click "Файловый менеджер (SFTP)" "push button"
xy="$(at report.txt "" 60)" || fail "the file manager never listed report.txt"
read -r x y <<<"$xy"
echo "report.txt at $x,$y"

# The drag's icon window is how the test sees the drag begin, so none may show before.
if xwininfo -root -children 2>/dev/null | grep -q ' 32x32+'; then fail "a 32×32 window shows before the drag"; fi

# Press, and move past the drag threshold in small steps as a hand would.
xdotool mousemove "$x" "$y" mousedown 1
for ((d = 2; d <= 24; d += 2)); do xdotool mousemove "$((x + d))" "$y"; sleep 0.02; done

# The desktop drag is live once its 32×32 icon window shows beside the pointer.
live=""
for ((i = 0; i < 240; i++)); do
  if xwininfo -root -children 2>/dev/null | grep -q ' 32x32+'; then live=1; break; fi
  xdotool mousemove_relative 1 0
  sleep 0.25
done
[[ -n "$live" ]] || { xdotool mouseup 1; fail "no desktop drag started"; }
echo "drag started"

# Over the bare screen outside the window: no program there takes drops.
for ((s = 1; s <= 10; s++)); do xdotool mousemove "$((x + (1520 - x) * s / 10))" "$((y + (960 - y) * s / 10))"; sleep 0.03; done
import -window root "$out/e2e-drag-carrying.png" 2>/dev/null || true
xdotool mouseup 1

saved="$home/Downloads/report (1).txt"
for ((i = 0; i < 240; i++)); do
  [[ -f "$saved" ]] && [[ "$(cat "$saved")" == "from the server" ]] && break
  sleep 0.25
done
[[ -f "$saved" ]] || fail "nothing saved as «report (1).txt» in Downloads"
[[ "$(cat "$saved")" == "from the server" ]] || fail "«report (1).txt» holds $(cat "$saved")"
[[ "$(cat "$home/Downloads/report.txt")" == mine ]] || fail "the file already in Downloads was overwritten"
# The drag folder went with the save.
left="$(find "$work/tmp" -path '*vornik-dnd/*' -type f | wc -l)"
((left == 0)) || fail "$left copies left in the drag folder"

kill -TERM "$app_pid"
for ((i = 0; i < 40; i++)); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.25; done
echo "PASS"
