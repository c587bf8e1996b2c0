#!/usr/bin/env bash
# Makes the Debian package build/package/ostavel_<version>_<architecture>.deb: installs what
# is missing, builds, then cpack -G DEB in the build folder (the dependencies come from
# dpkg-shlibdeps). Install it with
#   sudo apt install ./build/package/ostavel_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
rm -f build/package/ostavel_*.deb
cpack --config build/CPackConfig.cmake -G DEB -B build/package
ls build/package/ostavel_*.deb
