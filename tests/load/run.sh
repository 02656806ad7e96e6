#!/usr/bin/env bash
# Load and fault figures: relays held through the service up to its descriptor limit, the fault
# tests, and the fuzz targets (FUZZ_SECONDS each, default 30). Not part of ctest; bounded in time.
# Run as root (network namespaces). Prints a table at the end; fails when any part fails.
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh || exit 1
status=0

echo "== load" >&2
load=$(timeout 300 "${BUILD_DIR:-build}"/tests/load_relays) || status=1
echo "$load" >&2

echo "== faults" >&2
faults=$(cd "${BUILD_DIR:-build}" && ctest -j2 --timeout 120 -R 'Faults|MonitorMisbehaves' 2>&1) || status=1
survived=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\2 \1/p' <<<"$faults")
read -r faultTotal faultFailed <<<"$survived"

echo "== fuzz" >&2
fuzz=$(FUZZ_SECONDS=${FUZZ_SECONDS:-30} tests/fuzz/run.sh) || status=1
tried=$(awk '{s += $2} END {print s + 0}' <<<"$fuzz")

held=$(sed -n 's/^round *\([0-9]*\) of.*/\1/p' <<<"$load" | head -1)
perRelay=$(sed -n 's/.*RSS, \([0-9.]*\) KiB per relay/\1/p' <<<"$load" | head -1)
lost=$(sed -n 's/^bytes lost *//p' <<<"$load")
printf '\n%-28s %s\n' "figure" "value"
printf '%-28s %s\n' "load held (relays)" "${held:-?}"
printf '%-28s %s\n' "RSS per held relay (KiB)" "${perRelay:-?}"
printf '%-28s %s\n' "faults survived" "$((faultTotal - faultFailed)) of ${faultTotal:-?}"
printf '%-28s %s\n' "bad inputs tried (fuzz)" "$tried ($(tr '\n' ' ' <<<"$fuzz"))"
printf '%-28s %s\n' "bytes lost" "${lost:-?}"
exit $status
