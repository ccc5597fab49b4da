#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libtag1-dev libfftw3-dev libxxhash-dev libbrotli-dev brotli
  nlohmann-json3-dev libsdl2-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libsodium-dev libcurl4-openssl-dev libssl-dev libtbb-dev libgtest-dev libgmock-dev
  libbenchmark-dev
  xvfb xauth ffmpeg sox flac lame vorbis-tools libjmac-java
  webkit2gtk-driver util-linux libxtst-dev
  chromium fonts-noto-color-emoji
)

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -q "${missing[@]}"
fi

# The page's npm packages (ui/node_modules), when missing or out of date.
bash "$(dirname "$0")/ui-deps.sh"
