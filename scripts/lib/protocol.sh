# shellcheck shell=bash
# The service port and QEMU's monitor port, read out of src/protocol.hpp where the service gets them,
# so that no script can drift from the build. Sourced; sets SERVICE_PORT and MONITOR_PORT, or ends
# the calling script when the header no longer says them as `inline constexpr std::uint16_t kName = N;`.

_protocol_read() {  # variable constant
  local header value
  header=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/src/protocol.hpp
  value=$(sed -n "s/^inline constexpr std::uint16_t $2 = \([0-9][0-9]*\);.*/\1/p" "$header" 2>/dev/null || true)
  if [[ ! $value =~ ^[0-9]+$ ]]; then
    echo "$(basename "$0"): no single '$2 = NUMBER;' in $header" >&2
    exit 1
  fi
  printf -v "$1" %s "$value"
}
_protocol_read SERVICE_PORT kServicePort
_protocol_read MONITOR_PORT kMonitorPort
unset -f _protocol_read
