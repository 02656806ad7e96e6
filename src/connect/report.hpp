// What the user reads on standard error: one line per problem, prefixed with the program name.
#pragma once

#include <string_view>

#include "runtime/error.hpp"

namespace ondavel::connect {

void Complain(std::string_view text);

// Complains about a failed result; true when it failed.
template <class T>
bool Failed(const runtime::Result<T>& result) {
  if (result) return false;
  Complain(result.error().text);
  return true;
}

}  // namespace ondavel::connect
