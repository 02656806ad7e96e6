// The SOCKS5 handshake of -D (RFC 1928, no authentication only), as pure functions over the bytes
// received so far: no I/O here, so the fuzz target and the unit tests drive it directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondavel::connect::socks {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kNoAuthentication = 0x00;
inline constexpr std::uint8_t kNoAcceptableMethods = 0xFF;
inline constexpr std::uint8_t kConnect = 1;

// The longest greeting (2 + 255 methods) and request (4 + 1 + 255 name bytes + 2).
inline constexpr std::size_t kGreetingMax = 257;
inline constexpr std::size_t kRequestMax = 262;

enum class Reply : std::uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  NotAllowed = 0x02,  // "connection not allowed by ruleset"
  HostUnreachable = 0x04,
  ConnectionRefused = 0x05,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

enum class Status {
  Incomplete,  // more bytes needed to decide
  Complete,
  Invalid,  // decided: answer, then close
};

struct Greeting {
  Status status = Status::Incomplete;
  std::size_t size = 0;  // bytes the greeting takes, when Complete
  std::string_view why;  // when Invalid
};

// A complete greeting offers "no authentication"; the answer is MethodAnswer(status == Complete).
Greeting ParseGreeting(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 2> MethodAnswer(bool accepted);

struct Request {
  Status status = Status::Incomplete;
  std::size_t size = 0;                       // bytes the request takes, when Complete
  Reply failure = Reply::GeneralFailure;      // when Invalid
  std::string why;                            // when Invalid
  std::string host;                           // when Complete: the name, or the address as text
  std::uint16_t port = 0;                     // when Complete
};

// The request that follows the greeting; only CONNECT is Complete.
Request ParseRequest(std::span<const std::uint8_t> bytes);

// The reply to a request; the bound address is not meaningful here and is sent as 0.0.0.0:0.
std::array<std::uint8_t, 10> EncodeReply(Reply reply);

// Names compared case-insensitively, addresses by value (so "::0:1" is "::1").
std::string CanonicalHost(std::string_view host);

class GuestNames {
 public:
  explicit GuestNames(const std::vector<std::string>& names);
  bool Contains(std::string_view host) const;

 private:
  std::vector<std::string> names_;
};

}  // namespace ondavel::connect::socks
