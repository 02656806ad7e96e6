// QEMU's "info usernet" through a monitor session of the test's own.
#pragma once

#include <string>

namespace ondavel::testing {

// The table as QEMU prints it, or "(no monitor)" / "(no table)".
std::string UsernetTable();

}  // namespace ondavel::testing
