// Which guest ports clients may ask for, in front of the host-forward callback.
#pragma once

#include <optional>

#include "forward/target.hpp"
#include "settings/port_set.hpp"

namespace ondavel::admission {

// `inner`, asked only for ports in `offered` (every port when none): any other port is refused as a
// port that is not forwarded, with no monitor session. Counts every refusal by its reason.
forward::QemuHostForwardFunc Admit(forward::QemuHostForwardFunc inner, std::optional<settings::PortSet> offered);

}  // namespace ondavel::admission
