// How one use of a forwarded guest port ended, as far as its target showed: what a forwarder tells
// the host-forward registry when it lets go of a rule.
#pragma once

#include <cstdint>

namespace ondavel::net {

enum class TargetEnd : std::uint8_t {
  Unknown,     // nothing learned: the client left first, or nothing was relayed
  Answered,    // the target sent something: the guest serves the port
  Unanswered,  // the target ended before it sent anything: likely no guest service there
  Gone,        // the host port refused the dial: QEMU no longer has the rule (restarted)
};

}  // namespace ondavel::net
