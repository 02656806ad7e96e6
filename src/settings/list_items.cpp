/*
 * Cuts the text at its commas and trims each piece; the items are views into the caller's text,
 * which must outlive them.
 */
#include "settings/list_items.hpp"

namespace ondavel::settings {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

runtime::Result<std::vector<std::string_view>> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  for (;;) {
    const auto comma = text.find(',');
    std::string_view item = trimmed(text.substr(0, comma));
    // An empty text, "a,,b" and "a," all fail here: a trailing comma leaves an empty last piece.
    if (item.empty()) return std::unexpected(runtime::Error{"empty item in the list"});
    items.push_back(item);
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace ondavel::settings
