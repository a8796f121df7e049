#!/usr/bin/env bash
# The Debian package, from this build's own programs: CPack packs it into a private
# folder; lintian finds no error and no warning but the kept ones below; the desktop
# entry and the AppStream file validate; it holds exactly the expected files, with the
# version, architecture and shared-library Depends it should have and stripped
# programs. Unpacked into a scratch root (dpkg -x), the installed program, started as
# its menu entry says, shows its window (with the class the entry names) on a private
# display with a private profile, and starts the installed vornik-rdp for an RDP
# desktop; it writes nothing into its own installation. Where it may (below), the
# package is also installed with dpkg and removed again, leaving nothing of ours.
#   package_test.sh <build dir> <output dir>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$1"
out="$2"

missing=()
for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli readelf identify \
  Xvfb xdotool xprop import dbus-run-session /usr/sbin/sshd ssh-keygen /usr/libexec/at-spi-bus-launcher; do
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

work="$(mktemp -d)"
installed_here=""
cleanup() {
  # A failure between dpkg -i and the purge must not leave the package installed.
  if [[ -n "$installed_here" ]]; then dpkg --purge vornik >/dev/null 2>&1 || true; fi
  # The web view's helper processes outlive the window by a moment and may still be
  # writing their caches below it: a tree that will not go yet is tried again.
  for _ in {1..20}; do rm -rf "$work" 2>/dev/null && break; sleep 0.25; done
}
trap cleanup EXIT
chmod 755 "$work"
fail() {
  echo "FAIL: $*"
  exit 1
}
step() {
  echo "== $* ($((SECONDS - started)) s)"
}
started=$SECONDS

# ---- The package --------------------------------------------------------------------
step "cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack"
}
debs=("$work"/cpack/vornik_*.deb)
((${#debs[@]} == 1)) && [[ -f "${debs[0]}" ]] || fail "cpack made no single .deb: ${debs[*]}"
deb="${debs[0]}"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
[[ "$(basename "$deb")" == "vornik_${version}-1_${arch}.deb" ]] || fail "package file is $(basename "$deb")"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# lintian runs beside the rest and is read at the end. Kept warnings:
# - copyright-without-copyright-notice: lintian wants a year after "Copyright"; the
#   placeholder notice stands until the owner chooses a licence (README).
# - initial-upload-closes-no-bugs: a Debian archive upload closes its "intent to package"
#   bug; this package is not uploaded to Debian.
# - no-manual-page: a desktop program started from the menu, without options to document.
(lintian --no-cfg --suppress-tags copyright-without-copyright-notice,initial-upload-closes-no-bugs,no-manual-page \
  "$deb" >"$work/lintian.out" 2>"$work/lintian.err"; echo $? >"$work/lintian.rc") &
lintian_pid=$!

step "contents"
# Mode, path and link target of every member; sizes and times may change.
dpkg-deb -c "$deb" | awk '{ line = $1 " " $2 " " $6; if ($7 == "->") line = line " -> " $8; print line }' >"$work/contents"
cat >"$work/expected" <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
lrwxrwxrwx root/root ./usr/bin/vornik -> ../lib/vornik/vornik
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/vornik/
-rwxr-xr-x root/root ./usr/lib/vornik/vornik
-rwxr-xr-x root/root ./usr/lib/vornik/vornik-rdp
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/dev.vornik.app.desktop
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/vornik/
-rw-r--r-- root/root ./usr/share/doc/vornik/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/vornik/copyright
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/vornik.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128@2/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128@2/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128@2/apps/vornik.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/32x32/
drwxr-xr-x root/root ./usr/share/icons/hicolor/32x32/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/vornik.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/vornik.svg
drwxr-xr-x root/root ./usr/share/metainfo/
-rw-r--r-- root/root ./usr/share/metainfo/dev.vornik.app.metainfo.xml
EOF
diff -u "$work/expected" "$work/contents" || fail "the package's files differ from the expected list (- expected, + packed)"

step "control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == vornik ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "${version}-1" ]] || fail "Version: $(field Version), want ${version}-1"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture), want $arch"
depends="$(field Depends)"
echo "Depends: $depends"
# The libraries the two programs link, each as the Debian package that ships it.
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libssh-4 libfreerdp2-2 libfreerdp-client2-2 \
  libwinpr2-2 libturbojpeg0 libvncclient1 libpq5 libsybdb5 libhiredis0.14 libldap-2.5-0 libbson-1.0-0 libidn12 \
  libssl3 libicu72 libc6 libstdc++6; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib"
done
[[ "$depends" != *-dev* ]] || fail "Depends names a development package"

# ---- Unpacked into a scratch root ----------------------------------------------------
root="$work/root"
dpkg -x "$deb" "$root"
# Every path below the root, folders with a trailing "/" as dpkg-deb lists them.
tree() { find "$1" -mindepth 1 -printf '%y ./%P\n' | awk '{ print ($1 == "d") ? $2 "/" : $2 }' | sort; }
tree "$root" >"$work/unpacked"
sed 's/^[^ ]* [^ ]* //; s/ -> .*//' "$work/expected" | sort >"$work/expected.paths"
diff -u "$work/expected.paths" "$work/unpacked" || fail "dpkg -x unpacked other paths than the package lists"

step "stripped programs"
for prog in vornik vornik-rdp; do
  sections="$(readelf -S -W "$root/usr/lib/vornik/$prog")"
  if grep -Eq ' \.(symtab|debug_[a-z]+) ' <<<"$sections"; then fail "$prog carries symbols or debug information"; fi
done
[[ "$(readlink -f "$root/usr/bin/vornik")" == "$root/usr/lib/vornik/vornik" ]] || fail "usr/bin/vornik does not lead to the program"

step "desktop entry, icons, AppStream"
entry="$root/usr/share/applications/dev.vornik.app.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/dev.vornik.app.metainfo.xml" || fail "appstreamcli validate"
key() { sed -n "s/^$1=//p" "$entry"; }
[[ "$(key Name)" == Vornik && "$(key Terminal)" == false && "$(key Categories)" == "Network;RemoteAccess;System;" ]] ||
  fail "the entry's Name, Terminal or Categories"
icon="$(key Icon)"
for spec in 32x32:32 128x128:128 128x128@2:256; do
  png="$root/usr/share/icons/hicolor/${spec%%:*}/apps/$icon.png"
  [[ "$(identify -format '%wx%h' "$png")" == "${spec##*:}x${spec##*:}" ]] || fail "$png is not ${spec##*:} pixels square"
done
[[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]] || fail "no scalable $icon.svg"
cmp -s "$root/usr/share/doc/vornik/copyright" "$here/../../LICENSE" || fail "the copyright file is not LICENSE"

step "the installed program"
source "$here/../e2e/own_display.sh"
with_own_display 1600x1000x24 dbus-run-session -- bash "$here/installed_start.sh" "$root" "$out" ||
  fail "the installed program (above)"
# It wrote nothing into its installation (an update staging folder, a cache, a log).
tree "$root" >"$work/after"
diff -u "$work/unpacked" "$work/after" || fail "the installed program changed its installation (+ new)"

# ---- dpkg -i and -r ----------------------------------------------------------------------
# Only on a throwaway machine: as root under CI, and only while no vornik is installed,
# so a developer's own installation is never replaced or removed. Everywhere else the
# scratch root above stands in for it.
if [[ "$(id -u)" == 0 && "${CI:-}" == "true" ]] && ! dpkg-query -W -f='${Status}' vornik 2>/dev/null | grep -q 'install ok installed'; then
  step "dpkg -i and dpkg --purge"
  # Another installer may hold the dpkg lock for a while; wait for it, with a bound.
  dpkg_locked() {
    local tries=0
    while ! "$@" >"$work/dpkg.log" 2>&1; do
      grep -q 'lock' "$work/dpkg.log" || return 1
      ((++tries < 120)) || return 1
      sleep 1
    done
  }
  installed_here=1
  if ! dpkg_locked dpkg -i "$deb"; then
    cat "$work/dpkg.log"
    fail "dpkg -i"
  fi
  installed="$(dpkg -L vornik | sort)"
  diff -u <(sed 's|^\./|/|; s|/$||' "$work/expected.paths" | sort) <(grep -vx '/\.' <<<"$installed") ||
    fail "dpkg -L lists other paths than the package"
  dpkg_locked dpkg --purge vornik || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
  installed_here=""
  [[ -n "$installed" ]] || fail "dpkg -L listed nothing"
  dpkg-query -W -f='${Status}' vornik 2>/dev/null | grep -q 'install ok installed' && fail "vornik still installed"
  # Every file and our own folders are gone; shared folders (usr/share/icons/...) stay.
  while read -r path; do
    [[ -z "$path" || "$path" == /. ]] && continue
    if [[ -d "$path" && ! -L "$path" ]]; then
      case "$path" in /usr/lib/vornik | /usr/share/doc/vornik) fail "$path is left" ;; esac
    elif [[ -e "$path" || -L "$path" ]]; then
      fail "$path is left after the removal"
    fi
  done <<<"$installed"
else
  echo "dpkg -i skipped: only as root under CI (CI=true) with no vornik installed"
fi

wait "$lintian_pid" || true
step "lintian"
cat "$work/lintian.out"
grep -v 'running with root privileges is not recommended' "$work/lintian.err" || true
if grep -Eq '^[EW]: ' "$work/lintian.out"; then fail "lintian reports errors or warnings not kept above"; fi
[[ "$(cat "$work/lintian.rc")" == 0 ]] || fail "lintian exited $(cat "$work/lintian.rc")"
step "PASS"
