#!/usr/bin/env bash
# Sets up, builds and runs every test: unit, whole-binary integration (each test in a network
# namespace of its own, so run as root) and real QEMU; the demo; the install checks (units and
# manual pages, two VMs side by side, the Debian package); the build, the suites, the demo and that
# package on Debian 13 (tests/compat/debian13.sh); then the unit and integration suites under
# ASan+UBSan, the unit suite under TSan, and each fuzz target for about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
# The real-QEMU tests boot the guests from .cache/guest and .cache/guest-real; a first build
# downloads the kernel package (and, for the real-server guest, its Debian packages).
guest/build.sh >/dev/null
ONDAVEL_GUEST_FLAVOUR=real guest/build.sh >/dev/null
# The real-program tests' own clients (Chromium among them) on top of what building needs.
scripts/setup.sh --test
scripts/build.sh
echo "== tests" >&2
(cd build && ctest --output-on-failure -j2 --timeout 300)
echo "== demo check" >&2
scripts/demo.sh --check
scripts/demo.sh --libvirt --check
echo "== install checks" >&2
tests/install/units_check.sh
tests/install/two_vms.sh
tests/install/deb_check.sh
echo "== debian 13" >&2
tests/compat/debian13.sh

jobs=$(nproc)
sanitized() {  # build dir, build type, targets...
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$@" -- --no-print-directory >/dev/null
}

# Every ASan check stays on: asio's coroutine-frame cache no longer mixes aligned_alloc with
# operator delete (ASIO_DISABLE_STD_ALIGNED_ALLOC in CMakeLists.txt).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== asan+ubsan tests" >&2
sanitized build-asan Asan ondavel unit_tests integration_tests
(cd build-asan && ctest --output-on-failure -j2 --timeout 300 -L 'unit|integration')

echo "== tsan tests" >&2
sanitized build-tsan Tsan ondavel unit_tests
(cd build-tsan && ctest --output-on-failure -j2 --timeout 300 -L unit)

echo "== fuzz" >&2
FUZZ_SECONDS=${FUZZ_SECONDS:-60} tests/fuzz/run.sh
