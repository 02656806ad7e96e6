// Parsed service log lines.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ondavel::testing {

struct LogLine {
  std::string raw;
  std::string time;
  std::string level;   // "INFO", "ERROR", ... without colour codes
  std::string module;
  std::string caller;
  std::string message;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // empty when the line has none

  // The text of a field, or "" when absent or not a string.
  std::string Field(const std::string& key) const;
};

// Parses one line (without its LF); a line that is not in the service's format gives a LogLine with
// only `raw` set.
LogLine ParseLogLine(std::string_view line);

}  // namespace ondavel::testing
