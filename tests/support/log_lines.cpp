/*
 * Splits a tab-separated log line into its parts and reads its optional JSON fields, keeping the
 * raw text in each case.
 */
#include "log_lines.hpp"

#include <vector>

namespace ondavel::testing {

std::string LogLine::Field(const std::string& key) const {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

LogLine ParseLogLine(std::string_view line) {
  LogLine out;
  out.raw = std::string(line);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    parts.emplace_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // A line with fewer than five parts keeps only raw.
  if (parts.size() < 5) return out;
  out.time = parts[0];
  std::string level = parts[1];
  // Strips terminal colours: "\x1b[34mINFO\x1b[0m" becomes "INFO".
  if (auto m = level.find('m'); level.rfind("\x1b[", 0) == 0 && m != std::string::npos) level = level.substr(m + 1);
  if (auto esc = level.find("\x1b[0m"); esc != std::string::npos) level.resize(esc);
  out.level = level;
  out.module = parts[2];
  out.caller = parts[3];
  out.message = parts[4];
  // Bad JSON gives a discarded value instead of an exception, and Field() then returns "".
  if (parts.size() > 5) out.fields = nlohmann::ordered_json::parse(parts[5], nullptr, false);
  return out;
}

}  // namespace ondavel::testing
