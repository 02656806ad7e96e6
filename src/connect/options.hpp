// The command line: which mode, where the service is, which guest port.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol.hpp"
#include "runtime/error.hpp"

namespace ondavel::connect {

inline constexpr std::uint16_t kDefaultServicePort = protocol::kServicePort;

enum class Mode {
  Help,        // -h, --help
  Version,     // --version
  Stdio,       // HOST GUEST_PORT
  TcpForward,  // -L [BIND:]LOCAL_PORT:GUEST_PORT HOST
  UdpForward,  // -u -L [BIND:]LOCAL_PORT:GUEST_PORT HOST
};

struct Options {
  Mode mode = Mode::Help;
  std::string host;  // the service's host, without brackets
  std::uint16_t servicePort = kDefaultServicePort;
  std::uint16_t guestPort = 0;
  std::string bindHost = "127.0.0.1";  // -L only
  std::uint16_t localPort = 0;         // -L only
};

// The error text says what is wrong with the command line; the caller adds the program name.
runtime::Result<Options> ParseArgs(std::span<const std::string_view> args);

std::string_view HelpText();

}  // namespace ondavel::connect
