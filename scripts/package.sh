#!/usr/bin/env bash
# Builds the Debian package ondavel_<version>_amd64.deb in BUILD_DIR/package (BUILD_DIR defaults to
# build) and prints its path as the last line on stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=$BUILD_DIR scripts/build.sh
mkdir -p "$BUILD_DIR/package"
rm -f "$BUILD_DIR"/package/ondavel_*.deb
if ! (cd "$BUILD_DIR" && cpack -G DEB) >"$BUILD_DIR/package/cpack.log" 2>&1; then
  cat "$BUILD_DIR/package/cpack.log" >&2
  exit 1
fi
ls "$(cd "$BUILD_DIR/package" && pwd)"/ondavel_*_amd64.deb
