# The prologue of the benches that run in a network namespace of their own. Sourced.
#   bench_enter WHY [PACKAGE...]    as root: installs what building needs and PACKAGE..., builds
#                                   ondavel, loadgen and floor-relay into BUILD_DIR (default build/) and exports
#                                   ONDAVEL_BIN (default that build's ondavel)
#   bench_reenter ARG...            runs the calling script again, as `SCRIPT --inside BUILD ARG...`,
#                                   in a new network namespace; does not return
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

bench_enter() {  # why packages...
  [[ $(id -u) -eq 0 ]] || { echo "$(basename "$0"): needs root ($1)" >&2; exit 1; }
  shift
  bash "$BENCH_ROOT/scripts/setup.sh" "$@"
  bench_build=${BUILD_DIR:-$BENCH_ROOT/build}
  cmake -S "$BENCH_ROOT" -B "$bench_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$bench_build" -j2 --target ondavel loadgen floor-relay >/dev/null
  export ONDAVEL_BIN=${ONDAVEL_BIN:-$bench_build/ondavel}
}

bench_reenter() {  # args...
  exec unshare -n bash "$0" --inside "$bench_build" "$@"
}
