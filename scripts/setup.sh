#!/usr/bin/env bash
# Installs what building, testing, packaging (dpkg-shlibdeps, file), the manual-page and unit
# checks (man-db, groff-base, systemd-analyze), the Debian 13 check (mmdebstrap) and the demo need,
# from Debian's archive, on Debian 12 or 13. Idempotent: quiet and fast when everything is present.
# Extra package names may be given as arguments. `setup.sh --list [CODENAME]` prints the list (for
# this machine's release, or the one named) and installs nothing. `setup.sh --test` adds what only
# scripts/test.sh's real-program tests use: Chromium (large, kept out of every other set-up) and
# netcat-openbsd (nc -X 5, the SOCKS client of ssh's ProxyCommand).
set -euo pipefail

codename() {
  (. /etc/os-release && echo "${VERSION_CODENAME:-}")
}

# The fuzz targets need clang's runtime of the release's clang.
clang_runtime() {  # codename
  case $1 in
    trixie) echo libclang-rt-19-dev ;;
    *) echo libclang-rt-14-dev ;;
  esac
}

package_list() {  # codename
  printf '%s\n' \
    g++ cmake make pkg-config \
    libasio-dev nlohmann-json3-dev libgtest-dev googletest libbenchmark-dev \
    qemu-system-x86 seabios ipxe-qemu cpio xz-utils zstd iproute2 python3 \
    openssh-client curl bind9-dnsutils iperf3 \
    libvirt-dev libxml2-dev libvirt-clients libvirt-daemon libvirt-daemon-driver-qemu \
    clang "$(clang_runtime "$1")" \
    dpkg-dev file man-db groff-base systemd mmdebstrap
}

test_packages() {
  printf '%s\n' chromium netcat-openbsd
}

if [[ ${1:-} == --list ]]; then
  package_list "${2:-$(codename)}"
  exit 0
fi

mapfile -t packages < <(package_list "$(codename)")
if [[ ${1:-} == --test ]]; then
  shift
  mapfile -t -O "${#packages[@]}" packages < <(test_packages)
fi
packages+=("$@")

# One query for all (one per package took about a second).
declare -A installed=()
while read -r name status; do
  [[ $status == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -q -y -o Dpkg::Use-Pty=0 "$@"; }
if ! apt_get install --no-install-recommends "${missing[@]}" >/tmp/ondavel-setup.log 2>&1; then
  apt_get update >>/tmp/ondavel-setup.log 2>&1
  apt_get install --no-install-recommends "${missing[@]}" >>/tmp/ondavel-setup.log 2>&1 ||
    { tail -20 /tmp/ondavel-setup.log >&2; exit 1; }
fi
