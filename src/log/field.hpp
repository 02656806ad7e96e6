// Log fields: a key and a text, error or integer-list value, kept in the order given.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/error.hpp"

namespace ondavel::log {

struct ErrorText {
  std::string text;
};

struct Field {
  std::string key;
  std::variant<std::string, ErrorText, std::vector<long long>> value;
};

inline Field String(std::string key, std::string value) { return Field{std::move(key), std::move(value)}; }
inline Field Err(const runtime::Error& e) { return Field{"error", ErrorText{e.text}}; }
inline Field Err(std::string text) { return Field{"error", ErrorText{std::move(text)}}; }
inline Field Ints(std::string key, std::vector<long long> values) { return Field{std::move(key), std::move(values)}; }

// The field `Flow` holding "from->to".
Field PacketFlow(std::string_view from, std::string_view to);

}  // namespace ondavel::log
