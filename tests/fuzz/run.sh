#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (default 60) from its seed corpus.
# New inputs go to a scratch directory; a crash fails the run and leaves its input under build-fuzz/.
# Prints "<target> <inputs tried>" per target on standard output.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-fuzz -j"$(nproc)" -- --no-print-directory >/dev/null
for target in qmp_fuzz tcp_header_fuzz socks_request_fuzz; do
  scratch=$(mktemp -d)
  log=build-fuzz/$target.log
  if ! build-fuzz/$target -max_total_time="$seconds" -timeout=20 -max_len=70000 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/$target- "$scratch" tests/fuzz/corpus/$target >"$log" 2>&1; then
    tail -40 "$log" >&2
    rm -rf "$scratch"
    exit 1
  fi
  rm -rf "$scratch"
  echo "$target $(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
done
