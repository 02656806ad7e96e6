#pragma once

#include <cstdint>
#include <string>

namespace ondavel::log {

enum class Level : std::int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// The level as written in a line: colour code and capital name, "LEVEL(%d)" for unknown values.
struct LevelLook {
  int colour;
  std::string name;
};
LevelLook LookOf(Level level);

}  // namespace ondavel::log
