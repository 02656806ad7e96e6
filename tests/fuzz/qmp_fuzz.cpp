// What QEMU's monitor sends, arbitrary: the bytes are cut into reads of varying sizes, split into
// lines and read the way the connection reads them (greeting, capabilities reply, then responses and
// events). Also the request encoding of an arbitrary command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "qemu/qmp.hpp"
#include "qemu/qmp_parse.hpp"

namespace {

using namespace ondavel::qemu;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

void readLine(const std::string& line, int index) {
  check(line.size() < kMaxLineBytes && line.find('\n') == std::string::npos, "line too long or holds LF");
  if (index < 2) {
    auto value = HandshakeValueOf(line, index == 0 ? "qmp greeting" : "qmp_capabilities reply");
    check(!value || value->is_object(), "handshake value not an object");
    if (value) (void)ErrorDesc(*value);
    return;
  }
  auto response = ResponseOf(line);
  if (!response) return;
  (void)ErrorDesc(*response);
  if (auto result = HMPExecuteResult::Unmarshal(*response)) (void)result->Return.size();
}

void encode(const std::string& cmdLine) {
  auto request = HMPExecuteRequest{"human-monitor-command", {cmdLine}}.Marshal();
  if (!request) return;  // not UTF-8
  auto back = nlohmann::json::parse(*request, nullptr, false);
  check(back.is_object() && back["arguments"]["command-line"] == cmdLine, "request does not carry the line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, as the socket would cut the stream.
  const std::size_t chunk = 1 + (static_cast<std::size_t>(data[0]) * 257) % 20000;
  const char* p = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1;

  LineSplitter lines;
  std::string line;
  int index = 0;
  std::size_t fed = 0, taken = 0;
  for (bool more = true; more;) {
    switch (lines.Next(line)) {
      case LineSplitter::Step::Line:
        taken += line.size();
        readLine(line, index++);
        continue;
      case LineSplitter::Step::TooLong:
      case LineSplitter::Step::End:
        more = false;
        continue;
      case LineSplitter::Step::NeedMore:
        break;
    }
    auto room = lines.Reserve(chunk);
    check(!room.empty(), "no room while more is needed");
    const std::size_t n = std::min(room.size(), left);
    std::memcpy(room.data(), p, n);
    lines.Commit(n);
    p += n;
    left -= n;
    fed += n;
    if (left == 0) lines.End();
  }
  check(taken <= fed, "more line bytes than were fed");
  encode(std::string(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4096)));
  return 0;
}
