// Writing a whole buffer to a blocking descriptor, across short writes and interrupted calls.
#pragma once

#include <cstddef>
#include <system_error>

namespace ondavel::runtime {

// The system's error when a write fails; the bytes before it may have been written.
std::error_code WriteAll(int fd, const void* data, std::size_t size);

}  // namespace ondavel::runtime
