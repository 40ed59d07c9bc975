#!/bin/sh
# Installs the build and test tools that are missing; does nothing when all
# are present, so it is cheap to run before every build. Extra package names given as arguments are
# added to the list (make fuzz asks for clang this way). Node.js and Chromium run the admin pages' browser
# checks (they need Node.js 18 or later; a node already on PATH is kept, however it was installed); ffmpeg
# decodes the Ogg streams of the e2e tests; libfaketime lets them step the server's wall clock.
# With --server first, only what a build of the server alone needs (make run).
set -e
pkgs="cmake ninja-build g++ libexpat1-dev zlib1g-dev"
if [ "$1" = "--server" ]; then
  shift
  pkgs="$pkgs $*"
else
  pkgs="$pkgs libgtest-dev googletest chromium ffmpeg libfaketime $*"
  command -v node >/dev/null 2>&1 || pkgs="$pkgs nodejs"
fi
missing=""
for p in $pkgs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "Missing packages:$missing. Install them as root (apt-get install$missing)." >&2
    exit 1
  fi
  SUDO=sudo
fi
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
