// What the user reads on standard error: one line per problem, prefixed with the program name.
#pragma once

#include <string_view>

#include "runtime/error.hpp"

namespace ondavel::connect {

void Complain(std::string_view text);

// A task of one connection that failed: told as the program's other internal failures are, with
// the task's kind.
void ComplainOfTask(std::string_view kind, std::string_view what);

// Complains about a failed result; true when it failed.
template <class T>
bool Failed(const runtime::Result<T>& result) {
  if (result) return false;
  Complain(result.error().text);
  return true;
}

}  // namespace ondavel::connect
