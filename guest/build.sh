#!/usr/bin/env bash
# Builds the ondavel test guest: vmlinux (PVH ELF from Debian's kernel package)
# and initrd.gz (newc cpio: /init, /e1000.ko, dev/, proc/), plus cmdline, the
# kernel command line to boot them with, and mem, the guest's memory in MiB.
#
# Flavours ($ONDAVEL_GUEST_FLAVOUR):
#   tiny (default)  our init's echo, sink, source servers only; output <repo>/.cache/guest
#   real            also sshd, nginx, dnsmasq and iperf3 from the host release's packages (the
#                   packages and their dependency closure, unpacked into the initrd) and
#                   started by our init (guest/real/); output <repo>/.cache/guest-real.
#                   Its ssh host key and a client key (client_key, known_hosts) are made
#                   once into the output folder and kept across rebuilds.
# Output folder: $ONDAVEL_GUEST_DIR, else the flavour's folder above. With ONDAVEL_GUEST_PREBUILT=1
# the guest already there is used as it is, whatever it was built from.
# Cached: rebuilds only when init.cpp, this script, guest/real/ or the kernel package
# version change. The kernel package version is looked up again only when
# apt's package lists change (apt-cache takes about a second here).
# Prints the output folder as its last (and only) line on stdout; all the
# rest goes to stderr. Needs root on a machine without the tools it installs.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
FLAVOUR=${ONDAVEL_GUEST_FLAVOUR:-tiny}
case $FLAVOUR in
  tiny) OUT=${ONDAVEL_GUEST_DIR:-$REPO/.cache/guest} MEM=128 ;;
  real) OUT=${ONDAVEL_GUEST_DIR:-$REPO/.cache/guest-real} MEM=512 ;;
  *) echo "guest/build.sh: ONDAVEL_GUEST_FLAVOUR must be tiny or real, not $FLAVOUR" >&2; exit 2 ;;
esac
KERNEL_META=linux-image-amd64
# The real flavour's servers and what they need at run time (apt adds the dependency closure).
REAL_PACKAGES=(openssh-server openssh-sftp-server nginx-light dnsmasq-base iperf3 dash coreutils)
# Packages of that closure that nothing in the guest runs (maintainer-script tools, perl).
# PAM's modules too: sshd runs with UsePAM no.
REAL_SKIP='^(perl|perl-base|perl-modules-.*|libperl.*|lib.*-perl|usrmerge|dpkg|tar|debconf|adduser|ucf|passwd|\
sensible-utils|init-system-helpers|runit-helper|lsb-base|sysvinit-utils|libnginx-mod-.*|procps|iproute2|\
libpam-modules|libpam-modules-bin|libpam-runtime|libdb5.3|libsemanage.*)$'

# Kernel command line for the guest (written to $OUT/cmdline). Besides the console,
# it skips boot work this guest does not need, which is slow under TCG: crypto
# self-tests, the read-only remap and its W+X check, ACPI, loading certificates
# (modules then load unsigned, with a taint), BTF parsing (and the TCP cubic
# module that needs it: the guest uses reno), the block tracer. Together about
# 1-1.5 s off the boot.
CMDLINE="console=ttyS0 panic=-1 quiet cryptomgr.notests rodata=off acpi=off \
initcall_blacklist=load_system_certificate_list,btf_vmlinux_init,crypto_kdf108_init,\
cubictcp_register,init_blk_tracer"
# The real servers take 22, 80, 53 and 5201; our own servers keep the ports left.
[[ $FLAVOUR == real ]] &&
  CMDLINE+=" echo_tcp=8080 echo_udp=5353 guest_services=/etc/ondavel/services"

log() { echo "guest/build.sh: $*" >&2; }
fail() { log "error: $*"; exit 1; }

# ONDAVEL_GUEST_PREBUILT=1: the output folder holds a guest built elsewhere (the Debian 13 check
# boots the guests built on Debian 12), used as it is.
if [[ ${ONDAVEL_GUEST_PREBUILT:-} == 1 ]]; then
  [[ -s $OUT/vmlinux && -s $OUT/initrd.gz && -s $OUT/cmdline ]] || fail "no guest in $OUT to use as it is"
  (cd "$OUT" && pwd)
  exit 0
fi

# ---- tools, installed only when missing
need=()
tools=(cpio xz-utils zstd gzip qemu-system-x86 g++ libc6-dev)
[[ $FLAVOUR == real ]] && tools+=(openssh-client)
for p in "${tools[@]}"; do
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null) == installed ]] || need+=("$p")
done
if ((${#need[@]})); then
  log "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2 || true
  apt-get install -y -qq --no-install-recommends "${need[@]}" >&2 ||
    fail "apt-get install ${need[*]} failed"
fi

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
exec 9>"$OUT/.lock"
flock -w 600 9 || fail "could not lock $OUT/.lock"

# ---- which kernel package: linux-image-amd64 depends on exactly one real one
lists_sig() {
  # Changes whenever apt-get update changes the package lists.
  { stat -c '%n %s %Y' /var/lib/apt/lists/*_Packages* 2>/dev/null || true; } | sha256sum | cut -c1-64
}
resolve_kernel() {
  local out
  out=$(apt-cache depends "$KERNEL_META" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p') || true
  echo "${out%%$'\n'*}"
}
sig=$(lists_sig)
kpkg='' kver=''
if [[ -f $OUT/kernel.lookup ]] && [[ $(sed -n 1p "$OUT/kernel.lookup") == "$sig" ]]; then
  kpkg=$(sed -n 2p "$OUT/kernel.lookup")
  kver=$(sed -n 3p "$OUT/kernel.lookup")
fi
if [[ -z $kpkg || -z $kver ]]; then
  kpkg=$(resolve_kernel)
  if [[ -z $kpkg ]]; then
    log "no $KERNEL_META in apt's lists; running apt-get update"
    apt-get update -qq >&2 || true
    sig=$(lists_sig)
    kpkg=$(resolve_kernel)
  fi
  if [[ -n $kpkg ]]; then
    kver=$(apt-cache show --no-all-versions "$kpkg" 2>/dev/null | sed -n 's/^Version: //p') || true
    kver=${kver%%$'\n'*}
  fi
  if [[ -z $kpkg || -z $kver ]]; then
    # Offline and no lists: keep what was built before, if anything.
    [[ -f $OUT/kernel.txt ]] || fail "cannot resolve the kernel package behind $KERNEL_META"
    read -r kpkg kver <"$OUT/kernel.txt"
    log "warning: cannot resolve $KERNEL_META, keeping $kpkg $kver"
  else
    printf '%s\n%s\n%s\n' "$sig" "$kpkg" "$kver" >"$OUT/kernel.lookup"
  fi
fi

inputs=("$HERE/init.cpp" "$HERE/build.sh")
[[ $FLAVOUR == real ]] && inputs+=("$HERE"/real/*)
key=$( { sha256sum "${inputs[@]}" | cut -c1-64; echo "$FLAVOUR $kpkg $kver"; } |
  sha256sum | cut -c1-64)
if [[ -f $OUT/build.key && $(<"$OUT/build.key") == "$key" &&
      -s $OUT/vmlinux && -s $OUT/initrd.gz && -s $OUT/cmdline ]]; then
  echo "$OUT"
  exit 0
fi

tmp=$(mktemp -d "$OUT/.build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# ---- kernel: vmlinux and e1000.ko, only when the package version changed
if [[ ! -s $OUT/vmlinux || ! -s $OUT/e1000.ko || ! -f $OUT/kernel.txt ||
      $(<"$OUT/kernel.txt") != "$kpkg $kver" ]] &&
   [[ -z ${ONDAVEL_GUEST_DIR:-} && $OUT != "$REPO/.cache/guest" &&
      $(cat "$REPO/.cache/guest/kernel.txt" 2>/dev/null) == "$kpkg $kver" &&
      -s $REPO/.cache/guest/vmlinux && -s $REPO/.cache/guest/e1000.ko ]]; then
  log "kernel $kpkg $kver from the tiny guest's folder"
  cp "$REPO/.cache/guest/vmlinux" "$REPO/.cache/guest/e1000.ko" "$tmp/"
  mv -f "$tmp/vmlinux" "$tmp/e1000.ko" "$OUT/"
  echo "$kpkg $kver" >"$OUT/kernel.txt"
fi
if [[ ! -s $OUT/vmlinux || ! -s $OUT/e1000.ko || ! -f $OUT/kernel.txt ||
      $(<"$OUT/kernel.txt") != "$kpkg $kver" ]]; then
  log "fetching $kpkg $kver"
  (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$kpkg=$kver" >&2) || fail "apt-get download $kpkg=$kver failed"
  deb=$(ls "$tmp"/*.deb)
  mkdir "$tmp/pkg"
  # Debian 13's modules come compressed (e1000.ko.xz); Debian 12's do not.
  dpkg-deb --fsys-tarfile "$deb" |
    tar -x -C "$tmp/pkg" --wildcards './boot/vmlinuz-*' '*/drivers/net/ethernet/intel/e1000/e1000.ko*'
  vmlinuz=$(ls "$tmp"/pkg/boot/vmlinuz-*)
  ko=$(find "$tmp/pkg" -name 'e1000.ko*' | head -n 1)
  [[ -f $vmlinuz && -f $ko ]] || fail "vmlinuz or e1000.ko missing from $deb"
  case $ko in
    *.ko.xz) xz -dc "$ko" >"$tmp/pkg/e1000.ko" && ko=$tmp/pkg/e1000.ko ;;
    *.ko.zst) zstd -qdc "$ko" >"$tmp/pkg/e1000.ko" && ko=$tmp/pkg/e1000.ko ;;
  esac
  # The bzImage carries a compressed stream holding the ELF vmlinux with its PVH note: booting that
  # directly skips the decompression. Debian 12 packs it with xz (magic FD 37 7A 58 5A 00),
  # Debian 13 with zstd (magic 28 B5 2F FD).
  off=$(LC_ALL=C grep -m1 -obUaP '\xFD7zXZ(?=\x00)' "$vmlinuz" || true) unpack=(xz -dc --single-stream)
  if [[ -z $off ]]; then
    off=$(LC_ALL=C grep -m1 -obUaP '\x28\xB5\x2F\xFD' "$vmlinuz" || true) unpack=(zstd -qdc)
  fi
  off=${off%%$'\n'*} off=${off%%:*}
  [[ $off =~ ^[0-9]+$ ]] || fail "no xz or zstd stream in $vmlinuz"
  # The stream ends before the file does: tail may die of SIGPIPE and zstd may complain of what
  # follows its frame, which is fine as long as an ELF came out.
  { tail -c +"$((off + 1))" "$vmlinuz" || true; } | { "${unpack[@]}" 2>/dev/null || true; } >"$tmp/vmlinux"
  [[ $(head -c4 "$tmp/vmlinux" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] ||
    fail "the stream in $vmlinuz is not an ELF"
  cp "$ko" "$tmp/e1000.ko"
  mv -f "$tmp/vmlinux" "$OUT/vmlinux"
  mv -f "$tmp/e1000.ko" "$OUT/e1000.ko"
  echo "$kpkg $kver" >"$OUT/kernel.txt"
  rm -rf "$tmp/pkg" "$deb"
fi

# ---- the real flavour's root: packages unpacked, our configuration, keys
fetch_packages() {  # into $OUT/debs, once per package list
  local want have
  want=$(printf '%s\n' "${REAL_PACKAGES[@]}" | sha256sum | cut -c1-64)
  have=$(cat "$OUT/debs/list.key" 2>/dev/null || true)
  [[ $want == "$have" ]] && ls "$OUT"/debs/*.deb >/dev/null 2>&1 && return 0
  log "fetching ${REAL_PACKAGES[*]} and their dependencies"
  rm -rf "$OUT/debs"
  mkdir -p "$OUT/debs/partial"
  : >"$tmp/status"
  # An empty package status makes apt fetch the whole dependency closure.
  local apt=(apt-get -q -y --download-only --no-install-recommends
    -o Dir::State::status="$tmp/status" -o Dir::Cache::archives="$OUT/debs"
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root install "${REAL_PACKAGES[@]}")
  if ! "${apt[@]}" >&2; then
    apt-get update -qq >&2 || true
    "${apt[@]}" >&2 || fail "apt-get could not fetch ${REAL_PACKAGES[*]}"
  fi
  rm -rf "$OUT/debs/partial" "$OUT/debs/lock"
  echo "$want" >"$OUT/debs/list.key"
}
make_keys() {  # once: kept across rebuilds, so clients keep trusting the guest
  [[ -s $OUT/keys/host && -s $OUT/client_key && -s $OUT/known_hosts ]] && return 0
  mkdir -p "$OUT/keys"
  rm -f "$OUT/keys/host" "$OUT/keys/host.pub" "$OUT/client_key" "$OUT/client_key.pub"
  ssh-keygen -q -t ed25519 -N '' -C ondavel-guest -f "$OUT/keys/host"
  ssh-keygen -q -t ed25519 -N '' -C ondavel-client -f "$OUT/client_key"
  # Clients name the guest with HostKeyAlias=ondavel-guest, whatever host they dial.
  echo "ondavel-guest $(cut -d' ' -f1,2 "$OUT/keys/host.pub")" >"$OUT/known_hosts"
}
real_root() {  # $1: root folder
  local root=$1 deb name
  fetch_packages
  make_keys
  for deb in "$OUT"/debs/*.deb; do
    name=$(basename "$deb")
    name=${name%%_*}
    [[ $name =~ $REAL_SKIP ]] && continue
    dpkg-deb -x "$deb" "$root"
  done
  rm -rf "$root"/usr/share/{doc,man,info,locale,lintian,bug,bash-completion,zoneinfo} \
    "$root"/usr/lib/x86_64-linux-gnu/gconv "$root"/etc/{init.d,rc?.d,cron.*}
  # Debian 13's packages ship only /usr: the links of a merged /usr come from base-files there.
  local top
  for top in bin sbin lib lib64; do
    [[ -e $root/$top || ! -d $root/usr/$top ]] || ln -s "usr/$top" "$root/$top"
  done
  [[ -e $root/bin/sh ]] || ln -s dash "$root/bin/sh"
  mkdir -p "$root"/{etc/ondavel,etc/ssh,root/.ssh,srv/www,var/lib/nginx,var/log/nginx,tmp,run/sshd}
  cp "$HERE"/real/{services,setup.sh,make-files.sh} "$root/etc/ondavel/"
  cp "$HERE/real/sshd_config" "$root/etc/ssh/sshd_config"
  cp "$HERE/real/nginx.conf" "$root/etc/nginx/nginx.conf"
  cp "$HERE"/real/{dnsmasq.conf,passwd,group,shadow} "$root/etc/"
  chmod 0640 "$root/etc/shadow"
  install -m 0600 "$OUT/keys/host" "$root/etc/ssh/ssh_host_ed25519_key"
  install -m 0644 "$OUT/keys/host.pub" "$root/etc/ssh/ssh_host_ed25519_key.pub"
  install -m 0600 "$OUT/client_key.pub" "$root/root/.ssh/authorized_keys"
  ldconfig -r "$root"
  # For the checks; the guest mounts devtmpfs over /dev.
  mknod -m 0666 "$root/dev/null" c 1 3
  mknod -m 0444 "$root/dev/urandom" c 1 9
  # The servers must start with what was unpacked: check their configuration in the root.
  chroot "$root" /usr/sbin/sshd -t || fail "sshd -t failed in the guest root"
  chroot "$root" /usr/sbin/nginx -t -q -c /etc/nginx/nginx.conf || fail "nginx -t failed in the guest root"
  chroot "$root" /usr/sbin/dnsmasq --test --conf-file=/etc/dnsmasq.conf >&2 || fail "dnsmasq --test failed in the guest root"
  chroot "$root" /usr/bin/iperf3 --version >/dev/null || fail "iperf3 does not run in the guest root"
  rm -f "$root/dev/null" "$root/dev/urandom"
}

# ---- init and initrd
log "compiling init"
g++ -static -O2 -std=c++17 -Wall -Wextra -fno-exceptions -fno-rtti -s \
  "$HERE/init.cpp" -o "$tmp/init" >&2
mkdir -p "$tmp/root/dev" "$tmp/root/proc"
[[ $FLAVOUR == real ]] && real_root "$tmp/root"
cp "$tmp/init" "$tmp/root/init"
cp "$OUT/e1000.ko" "$tmp/root/e1000.ko"
chmod 0755 "$tmp/root/init"
chmod 0644 "$tmp/root/e1000.ko"
(cd "$tmp/root" && find . -mindepth 1 | LC_ALL=C sort |
  cpio -o -H newc -R 0:0 --quiet) | gzip "-$([[ $FLAVOUR == real ]] && echo 6 || echo 9)" -n >"$tmp/initrd.gz"
echo "$CMDLINE" >"$OUT/cmdline"
echo "$MEM" >"$OUT/mem"
mv -f "$tmp/init" "$OUT/init"
mv -f "$tmp/initrd.gz" "$OUT/initrd.gz"
echo "$key" >"$OUT/build.key"
log "built $OUT ($kpkg $kver)"
echo "$OUT"
