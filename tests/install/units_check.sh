#!/usr/bin/env bash
# Installs the build (BUILD_DIR, default build) into a temporary prefix and checks what
# `cmake --install` put there: the manual pages render without a warning, and the systemd units name
# the installed service and pass systemd's offline checks (`systemd-analyze verify`, and `security`
# under a threshold; systemd need not be running). Prints the exposure score.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
# The exposure systemd-analyze rates (0-10) at most this, in tenths.
MAX_EXPOSURE=${MAX_EXPOSURE:-25}

tmp=$(mktemp -d /tmp/ondavel-units.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/usr
cmake --install "$BUILD_DIR" --prefix "$prefix" >/dev/null
failed=0
fail() { echo "units_check: $*" >&2; failed=1; }

expected=(sbin/ondavel bin/ondavel-connect share/man/man8/ondavel.8 share/man/man1/ondavel-connect.1
  lib/systemd/system/ondavel.service lib/systemd/system/ondavel@.service
  lib/systemd/system/ondavel-libvirt@.service etc/default/ondavel etc/default/ondavel-libvirt)
for f in "${expected[@]}"; do
  [[ -f $prefix/$f ]] || fail "cmake --install did not install $f"
done

for page in "$prefix"/share/man/man*/*; do
  name=$(basename "$page")
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$name renders with warnings: $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME" || fail "$name renders no NAME section"
done

for unit in ondavel.service ondavel@.service ondavel-libvirt@.service; do
  path=$prefix/lib/systemd/system/$unit
  grep -qx "ExecStart=$prefix/sbin/ondavel" "$path" || fail "$unit does not start $prefix/sbin/ondavel"
  # A template is checked as one of its instances.
  checked=$path
  if [[ $unit == *@.service ]]; then
    checked=$tmp/${unit/@/@ci}
    cp "$path" "$checked"
  fi
  out=$(MANPATH=$prefix/share/man systemd-analyze verify "$checked" 2>&1) || fail "systemd-analyze verify $unit: $out"
  [[ -z $out ]] || fail "systemd-analyze verify $unit: $out"
  if ! out=$(systemd-analyze security --offline=yes --threshold="$MAX_EXPOSURE" "$checked" 2>&1); then
    fail "$unit is exposed above $MAX_EXPOSURE tenths: $(tail -n 30 <<<"$out")"
  fi
  echo "units_check: $unit: $(grep -o 'Overall exposure level.*' <<<"$out")" >&2
done
grep -qx 'NetworkNamespacePath=/run/netns/%i' "$prefix/lib/systemd/system/ondavel@.service" ||
  fail "ondavel@.service does not join /run/netns/%i"

# The libvirt template: after libvirt's daemons without pulling them in, the domain from the
# instance, and in the group of libvirt's socket outside any user namespace. The other units keep
# their user namespace and no group.
libvirt=$prefix/lib/systemd/system/ondavel-libvirt@.service
for line in 'After=network.target libvirtd.service virtqemud.service' 'Environment=ONDAVEL_LIBVIRT_DOMAIN=%I' \
  'Environment=LIBVIRT_DEFAULT_URI=qemu:///system' 'EnvironmentFile=-/etc/default/ondavel-libvirt' \
  'EnvironmentFile=-/etc/default/ondavel-libvirt-%i' 'SupplementaryGroups=libvirt' 'PrivateUsers=no' \
  'DynamicUser=yes' 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'; do
  grep -qx -- "$line" "$libvirt" || fail "ondavel-libvirt@.service lacks $line"
done
if pulls=$(grep -E '^(Wants|Requires|BindsTo|NetworkNamespacePath)=' "$libvirt"); then
  fail "ondavel-libvirt@.service pulls in another unit or joins a namespace: $pulls"
fi
for unit in ondavel.service ondavel@.service; do
  path=$prefix/lib/systemd/system/$unit
  grep -qx 'PrivateUsers=yes' "$path" && ! grep -q '^SupplementaryGroups=' "$path" ||
    fail "$unit lost its user namespace or joined a group"
done

((failed == 0)) && echo "units_check: passed" >&2
exit "$failed"
