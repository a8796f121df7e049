#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# it asks apt only for what is missing, so a warm machine returns in a second.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # core libraries
  libboost1.81-dev libfmt-dev nlohmann-json3-dev libssl-dev libssh-dev libbrotli-dev zlib1g-dev libicu-dev
  # real SSH peers of the integration tests
  openssh-server openssh-client
  # the SOCKS5 client of the tunnel tests
  curl
  # the port checks of the task tests run nc on the server
  netcat-openbsd
  # host monitoring tests: real sudo answers and a journal written from export text
  sudo systemd-journal-remote
  # the systemd host of the monitoring tests: a container whose root is built from these
  # installed packages (systemd as PID 1, the bus, polkit, sshd, the tools the scripts call)
  systemd systemd-sysv dbus polkitd libpam-systemd iproute2 procps
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the reference of the multi-server execution benchmark
  pssh
  # update signatures are checked against what minisign makes and verifies
  minisign
  # the scrypt cross-check of the vault tests runs `openssl kdf`
  openssl
  # serial-line tests: pseudo-terminal pairs
  socat
  # setfacl for the policy permission tests
  acl
  # desktop host
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libpng-dev librsvg2-bin
  # desktop end-to-end tests: a virtual display, input and a screenshot
  xvfb xauth xdotool imagemagick
  # the drag-out test finds page elements through the accessibility bus of a session bus
  dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0
  # interface end-to-end tests (driven by playwright-core from npm)
  chromium
  # the RDP bridge program: FreeRDP 2 and TurboJPEG
  freerdp2-dev libturbojpeg0-dev
  # its real RDP peers: xrdp on a VNC display, FreeRDP's shadow server with a SAM file
  # from winpr-hash, and the X tools that watch the pointer and keys arrive
  xrdp tigervnc-standalone-server freerdp2-shadow-x11 winpr-utils x11-utils x11-xserver-utils
  # the reference client of the bridge benchmark
  freerdp2-x11
  # VNC desktops: libvncclient (in libvncserver-dev), real x11vnc and TigerVNC peers,
  # vncpasswd for the password files they read
  libvncserver-dev x11vnc tigervnc-tools
  # the desktop flood benchmark: its screen generator's XTest, the reference viewer
  libxtst-dev tigervnc-viewer
  # database consoles: libpq and the hiredis reader; real PostgreSQL, Redis and sqlite3 peers
  libpq-dev libhiredis-dev postgresql sqlite3 redis-server
  # MongoDB consoles: libbson (Decimal128 text), libidn (SASLprep)
  libbson-dev libidn-dev
  # MySQL consoles: a real MariaDB peer; SQL Server consoles: FreeTDS db-lib
  mariadb-server mariadb-client freetds-dev
  # Docker tests: a private engine, a 2 MB busybox root for its images, Compose v1
  # behind the v2 plugin stand-in (which reads compose files with python3-yaml)
  docker.io busybox-static docker-compose python3-yaml
  # network tools: libldap for the directory search; real peers for its tests (slapd and
  # its ldap-utils, dnsmasq as a loopback resolver), the programs the tools run (nc,
  # tracepath, traceroute) and nmap as the scan benchmark's reference
  slapd ldap-utils libldap-dev dnsmasq-base netcat-openbsd iputils-tracepath traceroute nmap
  # the test programs' watchdog prints a hung test's threads with it
  gdb
  # gnutls-serv presents certificates OpenSSL will not decode (the certificate tool's tests)
  gnutls-bin
  # the Debian package: dpkg-shlibdeps computes its Depends; its checks run lintian,
  # desktop-file-validate and appstreamcli, and start the installed program under Xvfb
  dpkg-dev lintian desktop-file-utils appstream xvfb
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The machine image may bring its own Node.js with npm inside; only when npm is
# absent do we take Debian's.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The BusyBox host of the monitoring tests runs OpenRC unpacked from its packages into
# a container root; they are only downloaded, since installed here OpenRC would
# compete with systemd for the machine's init.
OPENRC_DEBS=/var/cache/vornik-test/openrc
if ! ls "$OPENRC_DEBS"/openrc_*.deb "$OPENRC_DEBS"/librc1_*.deb "$OPENRC_DEBS"/libeinfo1_*.deb >/dev/null 2>&1; then
  echo "install-deps: downloading openrc librc1 libeinfo1 into $OPENRC_DEBS"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO mkdir -p "$OPENRC_DEBS"
  # apt's own sandbox user may not write there; the files are public packages.
  (cd "$OPENRC_DEBS" && $SUDO apt-get download -o APT::Sandbox::User=root openrc librc1 libeinfo1)
fi
