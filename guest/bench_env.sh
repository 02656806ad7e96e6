# Sourced by the guest benchmarks (road_bench.sh, burst_bench.sh), as root. `bench_enter NAME "$@"`
# runs the calling script again in a network namespace of its own, time-bounded; there,
# `bench_start NAME` boots the guest, starts ONDAVEL_BIN (default build/ondavel) beside it, prints
# the boot time, and sets `state` (a scratch folder) and `service_pid`; both go on exit, as do the
# processes given to `bench_also PID`.
BENCH_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_BUILD=$(dirname "$BENCH_HERE")/build
BENCH_BIN=${ONDAVEL_BIN:-$BENCH_BUILD/ondavel}
BENCH_TARGETS=()  # more programs of the build a bench runs, built on entry
bench_others=()

bench_enter() {  # NAME SCRIPT ARGS...
  local name=$1 script=$2
  shift 2
  [[ ${ONDAVEL_BENCH_IN_NS:-} == 1 ]] && return 0
  [[ $(id -u) == 0 ]] || { echo "$name: needs root" >&2; exit 1; }
  [[ -x $BENCH_BIN ]] || { echo "$name: build first (scripts/build.sh)" >&2; exit 1; }
  "$BENCH_HERE/build.sh" >/dev/null
  ((${#BENCH_TARGETS[@]} == 0)) || cmake --build "$BENCH_BUILD" --target "${BENCH_TARGETS[@]}" >/dev/null
  export ONDAVEL_BENCH_IN_NS=1
  exec timeout -k 10 900 unshare -n bash "$script" "$@"
}

bench_start() {  # NAME
  ip link set lo up
  state=$(mktemp -d "/tmp/ondavel-$1.XXXXXX")
  service_pid=''
  trap bench_cleanup EXIT
  "$BENCH_HERE/boot.sh" start "$state" 2>/dev/null
  "$BENCH_HERE/boot.sh" wait-ready "$state" 120 2>&1 |
    sed -n 's/.*guest ready \(.*\) after QEMU start/boot: guest ready \1 after QEMU start/p'
  "$BENCH_BIN" >"$state/ondavel.log" 2>&1 &
  service_pid=$!
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q 'start accepting request' "$state/ondavel.log" && break
    sleep 0.05
  done
}

bench_also() {  # PID: one more process of the bench's, ended on exit
  bench_others+=("$1")
}

bench_cleanup() {
  local pid
  for pid in "${bench_others[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n $service_pid ]]; then kill -TERM "$service_pid" 2>/dev/null || true; wait "$service_pid" || true; fi
  "$BENCH_HERE/boot.sh" stop "$state" || true
  rm -rf "$state"
}
