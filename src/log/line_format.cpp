/*
 * Builds each log line by appending piece after piece to one string. FormatLine drives it:
 * AppendTime writes the timestamp, LookOf gives the level's colour and name, and AppendFieldValue
 * renders each field value, with texts going through AppendJsonString. PacketFlow and CallerText
 * stand apart and prepare texts for use as a field or as the caller. Nothing here keeps state
 * between calls.
 */
#include "log/line_format.hpp"

#include <cstdio>

namespace ondavel::log {

LevelLook LookOf(Level level) {
  switch (level) {
    case Level::Debug: return {35, "DEBUG"};
    case Level::Info: return {34, "INFO"};
    case Level::Warn: return {33, "WARN"};
    case Level::Error: return {31, "ERROR"};
    case Level::DPanic: return {31, "DPANIC"};
    case Level::Panic: return {31, "PANIC"};
    case Level::Fatal: return {31, "FATAL"};
  }
  // Reached by a value outside the enumerators: 7 cast to Level gives "LEVEL(7)".
  return {31, "LEVEL(" + std::to_string(static_cast<int>(level)) + ")"};
}

Field PacketFlow(std::string_view from, std::string_view to) {
  std::string flow;
  flow.reserve(from.size() + 2 + to.size());
  flow.append(from).append("->").append(to);
  return String("Flow", std::move(flow));
}

void AppendTime(std::string& out, timespec time) {
  tm local{};
  localtime_r(&time.tv_sec, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // Milliseconds are cut, not rounded, and padded to three digits: 7999999 ns gives ".007".
  n += std::snprintf(buf + n, sizeof buf - n, ".%03ld", time.tv_nsec / 1000000);
  long off = local.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    // The sign is split off first so that the division and remainder work on a positive offset:
    // -12600 s becomes '-', 3 h and 30 min, written "-0330".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n += std::snprintf(buf + n, sizeof buf - n, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  out.append(buf, n);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  unsigned min;
  unsigned cp;
  // The lead byte fixes the length, its payload bits and the smallest code point that needs this
  // length. Stray continuation bytes, 0xC0, 0xC1 and values above 0xF4 match no range.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  // A sequence cut off by the end of the text is invalid; the loop below relies on this check to
  // stay inside the view.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Well-formed bytes can still hold an overlong form (E0 80 80 decodes to 0, below 0x800), a
  // surrogate or a value past the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendFieldValue(std::string& out, const Field& f) {
  if (auto* text = std::get_if<std::string>(&f.value)) {
    AppendJsonString(out, *text);
  } else if (auto* err = std::get_if<ErrorText>(&f.value)) {
    AppendJsonString(out, err->text);
  } else {
    const auto& list = std::get<std::vector<long long>>(f.value);
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out.append(", ");
      out.append(std::to_string(list[i]));
    }
    out.push_back(']');
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = Utf8Length(text, i);
      if (len == 0) {
        // Steps over one byte only, so scanning resumes right behind it: E2 82 followed by 'A'
        // gives two replacements and keeps the 'A'.
        out.append("\\ufffd");
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string CallerText(std::string_view file, unsigned line) {
  std::size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    std::size_t dir = file.rfind('/', last - 1);
    file = file.substr(dir == std::string_view::npos ? 0 : dir + 1);
  }
  return std::string(file) + ":" + std::to_string(line);
}

std::string FormatLine(const Entry& e) {
  std::string out;
  out.reserve(160);
  AppendTime(out, e.time);
  out.push_back('\t');
  LevelLook look = LookOf(e.level);
  out.append("\x1b[").append(std::to_string(look.colour)).append("m").append(look.name).append("\x1b[0m");
  out.push_back('\t');
  out.append(e.module);
  // The tab goes with the caller, so a line without one has a column fewer, not an empty column.
  if (!e.caller.empty()) {
    out.push_back('\t');
    out.append(e.caller);
  }
  out.push_back('\t');
  out.append(e.message);
  if (!e.fields.empty()) {
    out.append("\t{");
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
      if (i) out.append(", ");
      AppendJsonString(out, e.fields[i].key);
      out.append(": ");
      AppendFieldValue(out, e.fields[i]);
    }
    out.push_back('}');
  }
  out.push_back('\n');
  return out;
}

}  // namespace ondavel::log
