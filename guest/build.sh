#!/usr/bin/env bash
# Builds the ondavel test guest: vmlinux (PVH ELF from Debian's kernel package)
# and initrd.gz (newc cpio: /init, /e1000.ko, dev/, proc/), plus cmdline, the
# kernel command line to boot them with.
#
# Output folder: $ONDAVEL_GUEST_DIR, else <repo>/.cache/guest.
# Cached: rebuilds only when init.cpp, this script or the kernel package
# version change. The kernel package version is looked up again only when
# apt's package lists change (apt-cache takes about a second here).
# Prints the output folder as its last (and only) line on stdout; all the
# rest goes to stderr. Needs root on a machine without the tools it installs.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
OUT=${ONDAVEL_GUEST_DIR:-$REPO/.cache/guest}
KERNEL_META=linux-image-amd64
# Kernel command line for the guest (written to $OUT/cmdline). Besides the console,
# it skips boot work this guest does not need, which is slow under TCG: crypto
# self-tests, the read-only remap and its W+X check, ACPI, loading certificates
# (modules then load unsigned, with a taint), BTF parsing (and the TCP cubic
# module that needs it: the guest uses reno), the block tracer. Together about
# 1-1.5 s off the boot.
CMDLINE="console=ttyS0 panic=-1 quiet cryptomgr.notests rodata=off acpi=off \
initcall_blacklist=load_system_certificate_list,btf_vmlinux_init,crypto_kdf108_init,\
cubictcp_register,init_blk_tracer"

log() { echo "guest/build.sh: $*" >&2; }
fail() { log "error: $*"; exit 1; }

# ---- tools, installed only when missing
need=()
for p in cpio xz-utils gzip qemu-system-x86 g++ libc6-dev; do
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
  stat -c '%n %s %Y' /var/lib/apt/lists/*_Packages* 2>/dev/null | sha256sum | cut -c1-64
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

key=$( { sha256sum "$HERE/init.cpp" "$HERE/build.sh" | cut -c1-64; echo "$kpkg $kver"; } |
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
      $(<"$OUT/kernel.txt") != "$kpkg $kver" ]]; then
  log "fetching $kpkg $kver"
  (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$kpkg=$kver" >&2) || fail "apt-get download $kpkg=$kver failed"
  deb=$(ls "$tmp"/*.deb)
  mkdir "$tmp/pkg"
  dpkg-deb --fsys-tarfile "$deb" |
    tar -x -C "$tmp/pkg" --wildcards './boot/vmlinuz-*' '*/drivers/net/ethernet/intel/e1000/e1000.ko'
  vmlinuz=$(ls "$tmp"/pkg/boot/vmlinuz-*)
  ko=$(find "$tmp/pkg" -name e1000.ko)
  [[ -f $vmlinuz && -f $ko ]] || fail "vmlinuz or e1000.ko missing from $deb"
  # The bzImage carries an xz stream (magic FD 37 7A 58 5A 00) holding the ELF
  # vmlinux with its PVH note: booting that directly skips the decompression.
  off=$(LC_ALL=C grep -m1 -obUaP '\xFD7zXZ(?=\x00)' "$vmlinuz" || true)
  off=${off%%$'\n'*} off=${off%%:*}
  [[ $off =~ ^[0-9]+$ ]] || fail "no xz stream in $vmlinuz"
  # xz stops at the end of the stream; tail may then die of SIGPIPE, which is fine.
  { tail -c +"$((off + 1))" "$vmlinuz" || true; } | xz -dc --single-stream >"$tmp/vmlinux"
  [[ $(head -c4 "$tmp/vmlinux" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] ||
    fail "the xz stream in $vmlinuz is not an ELF"
  cp "$ko" "$tmp/e1000.ko"
  mv -f "$tmp/vmlinux" "$OUT/vmlinux"
  mv -f "$tmp/e1000.ko" "$OUT/e1000.ko"
  echo "$kpkg $kver" >"$OUT/kernel.txt"
  rm -rf "$tmp/pkg" "$deb"
fi

# ---- init and initrd
log "compiling init"
g++ -static -O2 -std=c++17 -Wall -Wextra -fno-exceptions -fno-rtti -s \
  "$HERE/init.cpp" -o "$tmp/init" >&2
mkdir -p "$tmp/root/dev" "$tmp/root/proc"
cp "$tmp/init" "$tmp/root/init"
cp "$OUT/e1000.ko" "$tmp/root/e1000.ko"
chmod 0755 "$tmp/root/init"
chmod 0644 "$tmp/root/e1000.ko"
(cd "$tmp/root" && find . -mindepth 1 | LC_ALL=C sort |
  cpio -o -H newc -R 0:0 --quiet) | gzip -9 -n >"$tmp/initrd.gz"
echo "$CMDLINE" >"$OUT/cmdline"
mv -f "$tmp/init" "$OUT/init"
mv -f "$tmp/initrd.gz" "$OUT/initrd.gz"
echo "$key" >"$OUT/build.key"
log "built $OUT ($kpkg $kver)"
echo "$OUT"
