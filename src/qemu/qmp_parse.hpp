// What the monitor connection makes of the bytes QEMU sends, free of sockets: the line splitting and
// the reading of greeting, replies and events.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace ondavel::qemu {

// A line and its line feed together. `info usernet` is one line that grows by about 80 bytes a
// socket, so a busy QEMU answers with far more than 64 KiB; the bound only stops a runaway monitor.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

// Splits a stream into lines at LF, dropping a CR before it. Holds at most kMaxLineBytes.
class LineSplitter {
 public:
  enum class Step { Line, NeedMore, End, TooLong };

  // The next line into `line` (Step::Line); NeedMore until more bytes or the end arrive; End once the
  // stream has ended and every line was taken; TooLong for a line that does not fit.
  Step Next(std::string& line);
  // Where to read up to `chunk` more bytes; never past the line limit. Commit what was read.
  std::span<char> Reserve(std::size_t chunk);
  void Commit(std::size_t n);
  // The stream has ended; a last line without LF is still given.
  void End() { ended_ = true; }

  static runtime::Error TooLongError();

 private:
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no LF before this
  std::size_t reserved_ = 0;
  bool ended_ = false;
};

// A response line as a JSON value; nullopt for what the connection skips: lines that are not JSON
// and asynchronous events.
std::optional<nlohmann::json> ResponseOf(std::string_view line);

// The greeting or capabilities reply (`what` names it in errors): must be a JSON object.
runtime::Result<nlohmann::json> HandshakeValueOf(std::string_view line, const std::string& what);

// The `desc` of an `error` reply, empty when there is none.
std::string ErrorDesc(const nlohmann::json& j);

}  // namespace ondavel::qemu
