#include "connect/options.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/host_port.hpp"

namespace ondavel::connect {

namespace {

using runtime::Error;
using runtime::Result;

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

Result<std::uint16_t> ParsePort(std::string_view what, std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(Error{std::string(what) + " " + Quoted(text) + " is not a number"});
  }
  auto port = net::ParsePort(text);
  if (!port || *port < 1) {
    return std::unexpected(Error{std::string(what) + " " + std::string(text) + " is out of range (1-65535)"});
  }
  return *port;
}

// "[v6]" -> "v6"; anything else as it is.
std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Result<std::string> ParseHost(std::string_view text) {
  std::string_view host = Unbracketed(text);
  if (host.empty()) return std::unexpected(Error{"HOST is empty"});
  return std::string(host);
}

struct LocalForward {
  std::string bindHost;
  std::uint16_t localPort;
  std::uint16_t guestPort;
};

// [BIND:]LOCAL_PORT:GUEST_PORT; BIND is an address or a name, an IPv6 address goes in brackets.
Result<LocalForward> ParseLocalForward(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(Error{"bad -L value " + Quoted(text) + ": " + std::string(why)});
  };
  LocalForward parsed{"127.0.0.1", 0, 0};
  std::string_view ports = text;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    if (close + 1 >= text.size() || text[close + 1] != ':') return bad("expected ':' after ']'");
    parsed.bindHost = std::string(text.substr(1, close - 1));
    ports = text.substr(close + 2);
  } else if (std::ranges::count(text, ':') == 2) {
    std::size_t colon = text.find(':');
    parsed.bindHost = std::string(text.substr(0, colon));
    ports = text.substr(colon + 1);
  }
  std::size_t colon = ports.find(':');
  if (colon == std::string_view::npos || ports.find(':', colon + 1) != std::string_view::npos) {
    return bad("expected [BIND:]LOCAL_PORT:GUEST_PORT (an IPv6 BIND goes in brackets)");
  }
  if (parsed.bindHost.empty()) return bad("BIND is empty");
  auto local = ParsePort("LOCAL_PORT", ports.substr(0, colon));
  if (!local) return std::unexpected(local.error());
  auto guest = ParsePort("GUEST_PORT", ports.substr(colon + 1));
  if (!guest) return std::unexpected(guest.error());
  parsed.localPort = *local;
  parsed.guestPort = *guest;
  return parsed;
}

}  // namespace

Result<Options> ParseArgs(std::span<const std::string_view> args) {
  Options options;
  std::optional<LocalForward> forward;
  bool udp = false;
  std::vector<std::string_view> positional;

  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return Options{};
    if (arg == "--version") {
      Options version;
      version.mode = Mode::Version;
      return version;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg.front() != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "-u") {
      udp = true;
      continue;
    }
    // -p and -L take a value, attached ("-pPORT") or as the next argument.
    const char flag = arg[1];
    if (flag != 'p' && flag != 'L') return std::unexpected(Error{"unknown option " + Quoted(arg)});
    std::string_view value = arg.substr(2);
    if (value.empty()) {
      if (i + 1 == args.size()) return std::unexpected(Error{"-" + std::string(1, flag) + " needs a value"});
      value = args[++i];
    }
    if (flag == 'p') {
      auto port = ParsePort("SERVICE_PORT", value);
      if (!port) return std::unexpected(port.error());
      options.servicePort = *port;
    } else {
      if (forward) return std::unexpected(Error{"-L given more than once"});
      auto parsed = ParseLocalForward(value);
      if (!parsed) return std::unexpected(parsed.error());
      forward = std::move(*parsed);
    }
  }

  if (udp && !forward) return std::unexpected(Error{"-u needs -L"});
  const std::size_t wanted = forward ? 1 : 2;
  if (positional.size() > wanted) return std::unexpected(Error{"unexpected argument " + Quoted(positional[wanted])});
  if (positional.empty()) return std::unexpected(Error{forward ? "missing HOST" : "missing HOST and GUEST_PORT"});
  if (positional.size() < wanted) return std::unexpected(Error{"missing GUEST_PORT"});

  auto host = ParseHost(positional[0]);
  if (!host) return std::unexpected(host.error());
  options.host = std::move(*host);
  if (forward) {
    options.mode = udp ? Mode::UdpForward : Mode::TcpForward;
    options.bindHost = std::move(forward->bindHost);
    options.localPort = forward->localPort;
    options.guestPort = forward->guestPort;
  } else {
    auto guest = ParsePort("GUEST_PORT", positional[1]);
    if (!guest) return std::unexpected(guest.error());
    options.mode = Mode::Stdio;
    options.guestPort = *guest;
  }
  return options;
}

std::string_view HelpText() {
  static const std::string text = R"(Usage:
  ondavel-connect [-p SERVICE_PORT] HOST GUEST_PORT
  ondavel-connect [-p SERVICE_PORT] -L [BIND:]LOCAL_PORT:GUEST_PORT HOST
  ondavel-connect [-p SERVICE_PORT] -u -L [BIND:]LOCAL_PORT:GUEST_PORT HOST

Reaches a port of the VM guest through the ondavel service on HOST.

  HOST GUEST_PORT
      Relay standard input and output to GUEST_PORT of the guest. At the end of
      standard input the sending side is shut down; the program ends when the
      service closes the connection. As an SSH ProxyCommand:
        ssh -o ProxyCommand='ondavel-connect %h 22' user@vm-host

  -L [BIND:]LOCAL_PORT:GUEST_PORT
      Listen on BIND:LOCAL_PORT (BIND is 127.0.0.1 unless given; an IPv6
      address goes in brackets, e.g. [::1]:8080:80) and forward every
      connection to GUEST_PORT of the guest, like ssh -L.

  -u  With -L: forward UDP datagrams instead. They leave this machine from UDP
      port GUEST_PORT (the service takes the guest port from the source port),
      so that port must be free here, and ports below 1024 need root.
      Replies go to the latest local sender only.
      On the QEMU host itself it works when started before the guest's UDP
      port is first forwarded (the service then reaches the guest through a
      loopback port QEMU picks); once QEMU holds GUEST_PORT, binding it fails.

  -p SERVICE_PORT
      The service's port (default )" + std::to_string(kDefaultServicePort) + R"().

  -h, --help
      Show this help.

  --version
      Show the version.

HOST may be a name, an IPv4 address or an IPv6 address. For TCP every address
it resolves to is tried in turn, each for at most 10 seconds; with -u the
first one is used, IPv4 before IPv6.

Exit status: 0 when the connection ended normally, 1 on a failure (name
lookup, connection, input or output), 2 on a bad command line.
)";
  return text;
}

}  // namespace ondavel::connect
