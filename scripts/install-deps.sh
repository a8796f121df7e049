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
  # host monitoring tests: real sudo answers and a journal written from export text
  sudo systemd-journal-remote
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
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
  # interface end-to-end tests (driven by playwright-core from npm)
  chromium
  # the RDP bridge program: FreeRDP 2 and TurboJPEG
  freerdp2-dev libturbojpeg0-dev
  # its real RDP peers: xrdp on a VNC display, FreeRDP's shadow server with a SAM file
  # from winpr-hash, and the X tools that watch the pointer and keys arrive
  xrdp tigervnc-standalone-server freerdp2-shadow-x11 winpr-utils x11-utils
  # the reference client of the bridge benchmark
  freerdp2-x11
  # Docker tests: a private engine, a 2 MB busybox root for its images, Compose v1
  # behind the v2 plugin stand-in (which reads compose files with python3-yaml)
  docker.io busybox-static docker-compose python3-yaml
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
