#!/usr/bin/env bash
# Installs every Debian package the project needs, and only when one is missing:
# a machine that already has them all pays one dpkg-query and nothing else.
set -euo pipefail

packages=(
  # build; the program icon is rendered from its drawing, the manual pages from --help
  g++ cmake ninja-build pkg-config librsvg2-bin help2man
  # the Debian package (cpack -G DEB finds the libraries with dpkg-shlibdeps and file);
  # its test checks it with lintian and the programs with hardening-check (devscripts)
  dpkg-dev file lintian devscripts
  # UI toolkit (Widgets, Test, DBus); the X server stretches the preview (RENDER, MIT-SHM)
  qt6-base-dev libxcb-render0-dev libxcb-shm0-dev
  # video codec stack and JPEG; the camera's MJPEG frames are decoded by TurboJPEG
  libavcodec-dev libavformat-dev libswscale-dev libavutil-dev
  libjpeg62-turbo-dev libturbojpeg0-dev
  # the window texts are Simplified Chinese, and so are Qt's own (edit menus, buttons)
  fonts-noto-cjk qt6-translations-l10n
  # the window's English texts: lupdate and lrelease, and CMake's qt_add_translations
  qt6-l10n-tools qt6-tools-dev qt6-tools-dev-tools
  # relay server: network, state, password hashes, mail, options
  libboost-dev libssl-dev libsqlite3-dev libsodium-dev libcurl4-openssl-dev libcli11-dev
  # relay nodes across machines: the NATS client, and the server the cluster's tests start
  libnats-dev nats-server
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev ffmpeg xvfb xauth xdotool desktop-file-utils
  # the relay server's tests: an SMTP sink on Debian's own interpreter
  python3-aiosmtpd
  # the web viewer's tests: a real browser driven from Debian's Python, certificates for TLS
  chromium chromium-driver python3-selenium openssl
  # the same tests in the other engine phones and desktops meet (driven over Marionette)
  firefox-esr
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
