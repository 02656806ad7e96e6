"""The service port and QEMU's monitor port, read out of src/protocol.hpp where the service gets them
(as scripts/lib/protocol.sh does for the shell scripts): SERVICE_PORT, MONITOR_PORT."""
import os
import re

_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "protocol.hpp")


def _read(constant):
    with open(_HEADER) as f:
        found = re.findall(rf"^inline constexpr std::uint16_t {constant} = ([0-9]+);", f.read(), re.M)
    if len(found) != 1:
        raise SystemExit(f"no single '{constant} = NUMBER;' in {os.path.normpath(_HEADER)}")
    return int(found[0])


SERVICE_PORT = _read("kServicePort")
MONITOR_PORT = _read("kMonitorPort")
