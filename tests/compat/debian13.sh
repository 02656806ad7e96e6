#!/usr/bin/env bash
# Builds and tests ondavel on Debian 13 (trixie: GCC 14, Asio 1.30, QEMU 10) from this Debian 12
# host: makes a trixie root with mmdebstrap from the Debian archive this machine uses (cached under
# .cache/debian13, keyed by its package list), builds the project inside it with the root's own
# compiler and libraries, and runs there the unit, integration and real-QEMU suites (on the guest
# images built here), `scripts/demo.sh --check`, and the Debian package built here (ondavel_*.deb
# in $ONDAVEL_DEB_DIR, default build/) serving a guest. Every mount made is undone on every exit.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/chroot.sh
. "$REPO/scripts/lib/chroot.sh"

SUITE=trixie
CACHE=$REPO/.cache/debian13
log() { echo "debian13: $*" >&2; }
fail() { log "error: $*"; exit 1; }

# The host of the Debian archive in this machine's apt sources.
archive_uri() {
  local uri
  uri=$(sed -n 's/^URIs: *\(http[^ ]*\/debian\)\/*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  [[ -n $uri ]] || uri=$(sed -n 's/^deb \(\[[^]]*\] \)\?\(http[^ ]*\/debian\)\/* .*/\2/p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1)
  echo "${uri:-http://deb.debian.org/debian}"
}

root_packages() {
  "$REPO/scripts/setup.sh" --list "$SUITE"
}

# Prints the cached root for the current package list, making it first when missing.
make_root() {
  local key root tmp packages
  packages=$(root_packages | tr '\n' ',')
  key=$(printf '%s\n%s\n' "$SUITE" "$packages" | sha256sum | cut -c1-16)
  root=$CACHE/root-$key
  if [[ -f $root/.complete ]]; then
    echo "$root"
    return 0
  fi
  mkdir -p "$CACHE"
  find "$CACHE" -mindepth 1 -maxdepth 1 -name 'root-*' -exec rm -rf {} +
  tmp=$CACHE/root-$key.tmp
  rm -rf "$tmp"
  log "making the $SUITE root from $(archive_uri) (minbase, no recommends)"
  mmdebstrap --quiet --variant=minbase --aptopt='APT::Install-Recommends "false"' \
    --include="${packages%,}" "$SUITE" "$tmp" "deb $(archive_uri) $SUITE main" >&2 ||
    { rm -rf "$tmp"; fail "mmdebstrap failed"; }
  touch "$tmp/.complete"
  mv "$tmp" "$root"
  echo "$root"
}

SRC=/src/ondavel  # the project's folder inside the root

# Copies the project's files (as in the work tree) into the root, keeping the root's build folder
# so that a second run rebuilds only what changed, and links in the guests built here. A file is
# judged changed by its content, not its time: a copied file keeps the time of the copy before it
# when its bytes are the same and gets the present time otherwise, so an object built from other
# sources (another branch) is never taken as newer than its source.
copy_sources() {  # root
  local dest=$1$SRC old=$1$SRC.before flavour
  mkdir -p "$dest"
  rm -rf "$old" && mkdir -p "$old"
  find "$dest" -mindepth 1 -maxdepth 1 ! -name build -exec mv -t "$old" {} +
  (cd "$REPO" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' _ |
    tar --null -T - -cf -) | tar -xmf - -C "$dest"
  (cd "$dest" && find . -type f ! -path './build/*' -print0 |
    xargs -0 -r sh -c 'old=$1; shift; for f; do cmp -s "$f" "$old/$f" && touch -r "$old/$f" "$f"; done; :' _ "$old")
  rm -rf "$old"
  mkdir -p "$dest/.cache"
  for flavour in guest guest-real; do
    [[ -s $REPO/.cache/$flavour/vmlinux ]] || fail "no guest in .cache/$flavour: run guest/build.sh first"
    cp -al "$REPO/.cache/$flavour" "$dest/.cache/$flavour"
  done
}

# The package built on this machine, to install in the root.
copy_package() {  # root
  local deb
  deb=$(ls "${ONDAVEL_DEB_DIR:-$REPO/build/package}"/ondavel_*_amd64.deb 2>/dev/null | head -n 1)
  [[ -n $deb ]] || fail "no ondavel_*_amd64.deb in ${ONDAVEL_DEB_DIR:-build/package}: run scripts/package.sh first"
  mkdir -p "$1/var/cache/ondavel-check"
  cp "$deb" "$1/var/cache/ondavel-check/"
  echo "/var/cache/ondavel-check/$(basename "$deb")"
}

# What runs inside the root: the build (which must be warning-free), the suites, the demo, the package.
inside_script() {  # deb path inside the root
  cat <<SCRIPT
set -euo pipefail
export ONDAVEL_GUEST_PREBUILT=1
step() { echo "debian13: \$*" >&2; }
step "\$(gcc --version | head -n 1); \$(qemu-system-x86_64 --version | head -n 1)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target ondavel ondavel-connect unit_tests integration_tests qemu_tests \
  -- --no-print-directory >build/compat-build.log 2>&1 || { tail -n 40 build/compat-build.log >&2; exit 1; }
if grep -q 'warning:' build/compat-build.log; then
  grep -A3 'warning:' build/compat-build.log >&2
  step "the build has warnings"
  exit 1
fi
step "built without warnings"
# The socks group's clients (Chromium, netcat-openbsd) are test packages of the Debian 12 side only:
# the browser alone would more than double this root.
(cd build && ctest --output-on-failure -j2 --timeout 300 -L 'unit|integration|qemu' -E '^real_programs[.]socks$')
step "demo check"
BUILD_DIR=build scripts/demo.sh --check
step "the package built on Debian 12"
ONDAVEL_DEB=$1 tests/install/deb_check.sh
SCRIPT
}

main() {
  [[ $(id -u) -eq 0 ]] || fail "run as root (mmdebstrap, chroot and network namespaces)"
  local t0 root deb
  t0=$(date +%s)
  root=$(make_root)
  log "root ready in $(($(date +%s) - t0)) s: $root"
  copy_sources "$root"
  deb=$(copy_package "$root")
  chroot_run "$root" "$SRC" "$(inside_script "$deb")"
  log "passed in $(($(date +%s) - t0)) s"
}

main "$@"
