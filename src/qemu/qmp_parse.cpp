#include "qemu/qmp_parse.hpp"

#include <algorithm>

namespace ondavel::qemu {

namespace {

using nlohmann::json;

bool isEvent(const json& j) {
  if (!j.is_object()) return false;
  auto e = j.find("event");
  return e != j.end() && e->is_string() && !e->get_ref<const std::string&>().empty();
}

std::string clip(std::string_view text) {
  return text.size() <= 80 ? std::string(text) : std::string(text.substr(0, 80)) + "...";
}

std::string dropCR(std::string line) {
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

// Taken lines stay in the buffer until the next read: erasing each at once would move the rest of
// the buffer once per line.
LineSplitter::Step LineSplitter::Next(std::string& line) {
  std::size_t nl = buf_.find('\n', std::max(start_, scanned_));
  if (nl != std::string::npos) {  // the buffer never exceeds kMaxLineBytes, so the line fits
    line = dropCR(buf_.substr(start_, nl - start_));
    start_ = nl + 1;
    return Step::Line;
  }
  scanned_ = buf_.size();
  if (buf_.size() - start_ >= kMaxLineBytes) return Step::TooLong;
  if (!ended_) return Step::NeedMore;
  if (start_ == buf_.size()) return Step::End;
  line = dropCR(buf_.substr(start_));
  start_ = buf_.size();
  return Step::Line;
}

std::span<char> LineSplitter::Reserve(std::size_t chunk) {
  buf_.erase(0, start_);
  scanned_ -= std::min(scanned_, start_);
  start_ = 0;
  const std::size_t old = buf_.size();
  reserved_ = std::min(chunk, kMaxLineBytes - std::min(old, kMaxLineBytes));
  buf_.resize(old + reserved_);
  return {buf_.data() + old, reserved_};
}

void LineSplitter::Commit(std::size_t n) {
  buf_.resize(buf_.size() - reserved_ + std::min(n, reserved_));
  reserved_ = 0;
}

runtime::Error LineSplitter::TooLongError() {
  return runtime::Error{"qmp line longer than " + std::to_string(kMaxLineBytes) + " bytes"};
}

std::optional<json> ResponseOf(std::string_view line) {
  // A failed parse builds an error text; blank lines need no parse to be skipped.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || isEvent(value)) return std::nullopt;
  return value;
}

runtime::Result<json> HandshakeValueOf(std::string_view line, const std::string& what) {
  json value = json::parse(line, nullptr, false);
  if (!value.is_object()) return std::unexpected(runtime::Error{"the " + what + " is not a JSON object: " + clip(line)});
  return value;
}

std::string ErrorDesc(const json& j) {
  if (!j.is_object()) return {};
  auto e = j.find("error");
  if (e == j.end() || !e->is_object()) return {};
  auto d = e->find("desc");
  return d != e->end() && d->is_string() ? d->get<std::string>() : std::string();
}

}  // namespace ondavel::qemu
