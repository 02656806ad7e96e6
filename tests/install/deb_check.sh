#!/usr/bin/env bash
# The Debian package from build to first serve: builds it (scripts/package.sh), installs it with
# apt-get on this machine, checks what it holds and where it went, runs the installed service
# beside a guest started with README.md's QEMU options (the README road test with
# ONDAVEL_TEST_PREFIX=/usr), and removes it. Prints each step's time. As root; BUILD_DIR (build);
# ONDAVEL_DEB (a package file to check instead of building one).
# Stops without touching anything when an ondavel package is installed already.
set -euo pipefail
cd "$(dirname "$0")/../.."
export BUILD_DIR=${BUILD_DIR:-build}

t0=$(date +%s%N)
step_start=$t0
step() {  # reports the time since the previous step
  local now
  now=$(date +%s%N)
  echo "deb_check: $1: $((($now - step_start) / 1000000)) ms" >&2
  step_start=$now
}
failed=0
fail() { echo "deb_check: FAILED: $*" >&2; failed=1; }

if dpkg-query -W -f='${db:Status-Status}' ondavel 2>/dev/null | grep -qx installed; then
  echo "deb_check: an ondavel package is installed already; remove it first (apt-get remove ondavel)" >&2
  exit 1
fi
guest/build.sh >/dev/null  # the road test's guest; cached

# ONDAVEL_DEB: a package built elsewhere (the Debian 13 check installs the one built on Debian 12).
if [[ -n ${ONDAVEL_DEB:-} ]]; then
  deb=$ONDAVEL_DEB
else
  deb=$(scripts/package.sh | tail -n 1)
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
step "package built ($(du -k "$deb" | cut -f1) KiB)"
[[ $(basename "$deb") == "ondavel_${version}_amd64.deb" ]] || fail "package file is $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
# Only runtime libraries, e.g. "libc6 (>= 2.34), libgcc-s1 (>= 3.3), libstdc++6 (>= 12)".
[[ -n $depends ]] || fail "the package declares no dependency"
for dep in $(sed 's/([^)]*)//g; s/[,|]/ /g' <<<"$depends"); do
  [[ $dep == lib* && $dep != *-dev ]] || fail "dependency $dep is not a runtime library"
done

# The commented environment files keep an operator's edits over upgrades.
conffiles=$(dpkg-deb -I "$deb" conffiles)
[[ $conffiles == $'/etc/default/ondavel\n/etc/default/ondavel-libvirt' ]] || fail "conffiles: $conffiles"

removed=0
remove() {
  ((removed)) && return 0
  removed=1
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ondavel >/dev/null 2>&1 || dpkg -r ondavel >/dev/null 2>&1 || true
}
trap remove EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >/tmp/ondavel-deb-install.log 2>&1 ||
  { tail -n 20 /tmp/ondavel-deb-install.log >&2; exit 1; }
step "installed with apt-get"

for f in /usr/sbin/ondavel /usr/bin/ondavel-connect /usr/lib/systemd/system/ondavel.service \
  /usr/lib/systemd/system/ondavel@.service /usr/lib/systemd/system/ondavel-libvirt@.service \
  /usr/share/man/man8/ondavel.8 /usr/share/man/man1/ondavel-connect.1 /etc/default/ondavel /etc/default/ondavel-libvirt; do
  dpkg -L ondavel | grep -qx "$f" || fail "the package does not hold $f"
done
[[ $(/usr/sbin/ondavel --version) == "ondavel $version" ]] || fail "ondavel --version: $(/usr/sbin/ondavel --version)"
[[ $(/usr/bin/ondavel-connect --version) == "ondavel-connect $version" ]] || fail "ondavel-connect --version"
grep -qx "ExecStart=/usr/sbin/ondavel" /usr/lib/systemd/system/ondavel.service || fail "ondavel.service's ExecStart"
out=$(systemd-analyze verify /usr/lib/systemd/system/ondavel.service 2>&1) && [[ -z $out ]] ||
  fail "systemd-analyze verify: $out"
[[ $(man -w ondavel) == /usr/share/man/man8/ondavel.8* ]] || fail "man -w ondavel: $(man -w ondavel 2>&1)"
step "contents checked"

ONDAVEL_TEST_PREFIX=/usr "$BUILD_DIR/tests/qemu_tests" --gtest_filter='ReadmeRoad.*' --gtest_brief=1 \
  >/tmp/ondavel-deb-road.log 2>&1 || { tail -n 40 /tmp/ondavel-deb-road.log >&2; fail "the installed service did not serve the guest"; }
step "installed service served a guest started with README's options"

remove
[[ ! -e /usr/sbin/ondavel ]] || fail "/usr/sbin/ondavel still there after removing the package"
step "removed"
echo "deb_check: total $((($(date +%s%N) - t0) / 1000000)) ms" >&2
((failed == 0)) && echo "deb_check: passed" >&2
exit "$failed"
