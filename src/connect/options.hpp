// The command line: which mode, where the service is, which guest port.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"
#include "runtime/error.hpp"

namespace ondavel::connect {

inline constexpr std::uint16_t kDefaultServicePort = protocol::kServicePort;
// How long a SOCKS client has for its greeting and request.
inline constexpr int kSocksHandshakeSeconds = 5;

enum class Mode {
  Help,        // -h, --help
  Version,     // --version
  Stdio,       // HOST GUEST_PORT
  TcpForward,  // -L [BIND:]LOCAL_PORT:GUEST_PORT HOST
  UdpForward,  // -u -L [BIND:]LOCAL_PORT:GUEST_PORT HOST
  Socks,       // -D [BIND:]PORT HOST
  Forwards,    // any number of the three above, HOST once
};

// One listener of a Forwards command line, as given.
struct Forward {
  Mode kind = Mode::TcpForward;  // TcpForward, UdpForward or Socks
  std::string bindHost = "127.0.0.1";
  std::uint16_t localPort = 0;
  std::uint16_t guestPort = 0;  // not for Socks: each request names its own
};

struct Options {
  Mode mode = Mode::Help;
  std::string host;  // the service's host, without brackets
  std::uint16_t servicePort = kDefaultServicePort;
  std::uint16_t guestPort = 0;
  std::string bindHost = "127.0.0.1";  // -L only
  std::uint16_t localPort = 0;         // -L only
  std::vector<Forward> forwards;       // Forwards only, in command-line order
  std::vector<std::string> guestNames;  // -n: further names a SOCKS request may give for the guest
};

// "-L 127.0.0.1:8080:80", "-D [::1]:1080": for messages that name one listener.
std::string Describe(const Forward& forward);

// The Options of one of a Forwards command line's listeners, as if it had been given alone.
Options Single(const Options& all, const Forward& forward);

// The error text says what is wrong with the command line; the caller adds the program name.
runtime::Result<Options> ParseArgs(std::span<const std::string_view> args);

std::string_view HelpText();

}  // namespace ondavel::connect
