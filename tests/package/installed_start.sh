#!/usr/bin/env bash
# The program of an unpacked package, on the X display and session bus it is given
# (package_test.sh starts it under its own Xvfb and dbus-run-session): started as its
# menu entry's Exec line says, with a private home and profile, it shows its window with
# the class the entry names and draws its page; connected to a loopback sshd it opens an
# RDP desktop, for which it finds and starts the vornik-rdp beside it in the scratch
# root (its diagnostic log says the bridge started; a missing one would refuse).
#   installed_start.sh <scratch root> <output dir>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$1"
out="$2"

work="$(mktemp -d)"
app_pid=""
sshd_pid=""
rdp_pid=""
cleanup() {
  if [[ -n "$rdp_pid" ]]; then kill -TERM "$rdp_pid" 2>/dev/null || true; fi
  if [[ -n "$app_pid" ]] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  if [[ -n "$sshd_pid" ]] && kill -0 "$sshd_pid" 2>/dev/null; then kill -TERM "$sshd_pid" 2>/dev/null || true; fi
  # The web view's helper processes outlive the window by a moment and may still be
  # writing their caches below it: a tree that will not go yet is tried again.
  for _ in {1..20}; do rm -rf "$work" 2>/dev/null && break; sleep 0.25; done
}
trap cleanup EXIT
chmod 755 "$work"
log="$out/package-start.log"

fail() {
  echo "FAIL: $*"
  import -window root "$out/package-start-fail.png" 2>/dev/null || true
  echo "screenshot: $out/package-start-fail.png"
  tail -20 "$log" 2>/dev/null || true
  exit 1
}

# The login: a dedicated /bin/sh account when we are root (as the desktop e2e tests'),
# else ourselves.
login="$(id -un)"
if [[ "$login" == root ]]; then
  sh "$here/../harness/test_user.sh" >/dev/null
  login=vornikpw
fi
ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -C vornik-package -f "$work/id_ed25519"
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
AllowTcpForwarding yes
LogLevel ERROR
EOF
# What the RDP desktop reaches through the tunnel: it answers every connection's request
# with an X.224 disconnect in place of the confirm, and holds the connection open.
rdp_port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
/usr/bin/python3 -c '
import socket, sys, threading, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
def hold(c):
    c.recv(4096)
    c.sendall(bytes.fromhex("0300000b06800000000000"))
    time.sleep(60)
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=hold, args=(c,), daemon=True).start()
' "$rdp_port" &
rdp_pid=$!
mkdir -p /run/sshd 2>/dev/null || true
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$out/package-sshd.log" &
sshd_pid=$!
for ((i = 0; i < 200; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

home="$work/home"
profile="$work/profile"
mkdir -p "$home" "$profile" "$work/tmp"
cat >"$profile/servers.json" <<EOF
[{"id":"package-e2e","name":"package-e2e","host":"127.0.0.1","port":$port,"username":"$login","authType":"key","privateKeyPath":"$work/id_ed25519","connection":"ssh"}]
EOF

# The command the menu runs: the entry's Exec line without its field codes, found on
# a PATH that starts with the scratch root's bin.
entry="$root/usr/share/applications/dev.vornik.app.desktop"
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
read -ra command <<<"${exec_line//%[a-zA-Z]/}"
wm_class="$(sed -n 's/^StartupWMClass=//p' "$entry")"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  TMPDIR="$work/tmp" VORNIK_CONFIG_DIR="$profile" PATH="$root/usr/bin:$PATH" \
  "${command[@]}" >"$log" 2>&1 &
app_pid=$!

main_id=""
for ((i = 0; i < 240; i++)); do
  main_id="$(xdotool search --onlyvisible --name '^Vornik$' 2>/dev/null | head -1 || true)"
  [[ -n "$main_id" ]] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended before its window showed"
  sleep 0.25
done
[[ -n "$main_id" ]] || fail "the main window never mapped"
exe="$(readlink "/proc/$app_pid/exe")"
[[ "$exe" == "$root/usr/lib/vornik/vornik" ]] || fail "the program running is $exe"
echo "main window $main_id of $exe"

# WM_CLASS(STRING) = "vornik", "Vornik": the second is the class docks match.
class="$(xprop -id "$main_id" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')"
[[ -n "$class" && "$class" == "$wm_class" ]] || fail "the window's class is «$class», the entry's StartupWMClass «$wm_class»"
echo "window class $class"

at() { /usr/bin/python3 "$here/../e2e/atspi_find.py" "$@"; }
click() {
  local xy
  xy="$(at "$@")" || fail "no element «$1»"
  # shellcheck disable=SC2086
  xdotool mousemove $xy click 1
}
# The page drew: its server rail shows the profile's server (the window's own
# background alone has the page's colour before anything loads).
xy="$(at package-e2e "" 90)" || fail "the server rail never showed package-e2e"
import -window "$main_id" "$out/package-main-window.png" 2>/dev/null || true
echo "page drawn; screenshot: $out/package-main-window.png"
# An RDP desktop of the server: the program looks for vornik-rdp beside itself.
# shellcheck disable=SC2086
xdotool mousemove $xy click --repeat 2 --delay 80 1
click "Доверять и запомнить" "push button"
# The server tools wait for the connection ("Сначала подключитесь"), as a user does.
at Подключено "" 60 >/dev/null || fail "the session never connected"
click Desktop "push button"
click RDP "push button"
click Пользователь
xdotool type --delay 20 "$login"
# The desktop's port answers, but not in RDP: the bridge's handshake fails while its
# connection is still up, so the bridge's own goodbye is what ends the desktop. (With
# nothing listening, the tunnel's refusal ends the desktop first, and a bridge still
# loading on a busy machine had only the 2 s any bridge gets to say goodbye.)
click Порт
xdotool key --delay 20 ctrl+a
xdotool type --delay 20 "$rdp_port"
click Подключиться "push button"

rdp_log="$profile/logs/rdp.log"
started=""
for ((i = 0; i < 240; i++)); do
  if grep -q 'помощник запущен' "$rdp_log" 2>/dev/null; then started=1; break; fi
  # Without a bridge beside it the program refuses on the page at once.
  if ((i % 8 == 7)) && at "рядом с приложением нет" "" 0 >/dev/null 2>&1; then
    echo "the page says: рядом с приложением нет vornik-rdp"
    break
  fi
  sleep 0.25
done
import -window "$main_id" "$out/package-rdp.png" 2>/dev/null || true
echo "screenshot: $out/package-rdp.png"
if [[ -z "$started" ]]; then
  cat "$rdp_log" 2>/dev/null || true
  fail "the program did not start the installed vornik-rdp"
fi
grep -m1 'помощник запущен' "$rdp_log"
# The bridge itself answers: what listens on the desktop's port speaks no RDP, so it
# reports its failed handshake in a closing frame (which a bridge that cannot load its
# libraries or speak the frame protocol never sends).
answered=""
for ((i = 0; i < 240; i++)); do
  if grep -q 'помощник закрыл сеанс: ' "$rdp_log"; then answered=1; break; fi
  sleep 0.25
done
if [[ -z "$answered" ]]; then
  cat "$rdp_log"
  fail "the installed vornik-rdp never answered"
fi
grep -m1 'помощник закрыл сеанс: ' "$rdp_log"

kill -TERM "$app_pid"
for ((i = 0; i < 40; i++)); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.25; done
kill -0 "$app_pid" 2>/dev/null && fail "the program ignored SIGTERM"
app_pid=""
echo "PASS"
