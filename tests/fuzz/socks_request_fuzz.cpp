// Arbitrary bytes through the SOCKS5 parser of ondavel-connect -D, as a greeting and as a request
// (the first byte picks which): a verdict never changes as more bytes arrive, a complete one never
// reaches past the input, and only a CONNECT is ever complete.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "connect/socks.hpp"

namespace {

using namespace ondavel::connect::socks;

// Aborting makes the fuzzer keep the input as a crash, and unlike assert it works with NDEBUG
// defined.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

void greeting(std::span<const std::uint8_t> bytes) {
  const Greeting whole = ParseGreeting(bytes);
  if (whole.status == Status::Complete) {
    check(whole.size <= bytes.size() && whole.size <= kGreetingMax, "greeting reaches past its bytes");
    // Version and count take two bytes, then one byte for each method: a count of 3 makes a size
    // of 5.
    check(whole.size == 2u + bytes[1], "greeting size is not its methods'");
  }
  // Prefixes grow from empty to find the shortest that gets a verdict, which must equal that of
  // the whole input. The bound keeps long inputs cheap.
  for (std::size_t n = 0; n <= bytes.size() && n <= kGreetingMax + 1; ++n) {
    const Greeting prefix = ParseGreeting(bytes.first(n));
    if (prefix.status == Status::Incomplete) continue;
    check(prefix.status == whole.status && prefix.size == whole.size, "greeting verdict changed with more bytes");
    break;
  }
}

void request(std::span<const std::uint8_t> bytes) {
  const Request whole = ParseRequest(bytes);
  if (whole.status == Status::Complete) {
    check(whole.size <= bytes.size() && whole.size <= kRequestMax, "request reaches past its bytes");
    check(bytes[0] == kVersion && bytes[1] == kConnect, "a request other than a CONNECT completed");
    // The port is big-endian: 0x1F 0x90 is 31 * 256 + 144 = 8080.
    check(whole.port == (bytes[whole.size - 2] << 8 | bytes[whole.size - 1]), "port is not the last two bytes");
    // Type 3 is a domain name: its length is in byte 4 and its text starts at byte 5.
    if (bytes[3] == 3) {
      check(whole.host == std::string(bytes.begin() + 5, bytes.begin() + 5 + bytes[4]), "name changed");
    }
    // Data a client sends right behind its request must not affect how the request is read.
    const Request exact = ParseRequest(bytes.first(whole.size));
    check(exact.status == Status::Complete && exact.host == whole.host && exact.port == whole.port,
          "bytes after the request changed it");
  }
  if (whole.status == Status::Invalid) {
    check(whole.failure == Reply::GeneralFailure || whole.failure == Reply::CommandNotSupported ||
              whole.failure == Reply::AddressTypeNotSupported,
          "a malformed request got a reply that is not about its form");
    check(!whole.why.empty(), "a refusal without a reason");
  }
  for (std::size_t n = 0; n <= bytes.size() && n <= kRequestMax + 1; ++n) {
    const Request prefix = ParseRequest(bytes.first(n));
    if (prefix.status == Status::Incomplete) continue;
    check(prefix.status == whole.status && prefix.failure == whole.failure && prefix.host == whole.host,
          "request verdict changed with more bytes");
    break;
  }
  if (whole.status == Status::Complete) {
    // A destination is the guest only by its canonical form, whatever the case or address spelling.
    const GuestNames guest({"vm-host", "[::1]", "192.0.2.7"});
    const std::string canonical = CanonicalHost(whole.host);
    // Applying the function to its own result must change nothing, or a comparison would depend on
    // how often a host had been normalised.
    check(CanonicalHost(canonical) == canonical, "canonical form not stable");
    // Both sides must agree in both directions: no guest spelling missed and no other host
    // matched. The list has "[::1]", while the canonical form is without brackets.
    check(guest.Contains(whole.host) ==
              (canonical == "vm-host" || canonical == "::1" || canonical == "192.0.2.7"),
          "guest name matched by something else than its canonical form");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // With a single input byte the span is empty, so the parsers meet empty input too.
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  if (data[0] & 1) {
    greeting(bytes);
  } else {
    request(bytes);
  }
  return 0;
}
