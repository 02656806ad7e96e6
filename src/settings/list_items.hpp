// The comma-separated lists the settings take.
#pragma once

#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace ondavel::settings {

// The items of "a, b,c" without the spaces around them; an error for an empty list or item.
runtime::Result<std::vector<std::string_view>> SplitList(std::string_view text);

}  // namespace ondavel::settings
