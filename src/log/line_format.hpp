// The one log line format: time, level, module, caller, message and the fields as a JSON object,
// joined by TAB and ended by LF.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "log/field.hpp"
#include "log/level.hpp"

namespace ondavel::log {

struct Entry {
  timespec time;             // wall clock
  Level level;
  std::string_view module;
  std::string_view caller;   // empty: left out
  std::string_view message;
  std::span<const Field> fields;
};

std::string FormatLine(const Entry& entry);

// "2006-01-02T15:04:05.000Z0700": local time with milliseconds, zone as +hhmm/-hhmm or "Z".
void AppendTime(std::string& out, timespec time);

// Standard JSON string escaping; invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// The last directory and the file name of a source path, with ":line".
std::string CallerText(std::string_view file, unsigned line);

}  // namespace ondavel::log
