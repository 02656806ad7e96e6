/*
 * Parses the command line into Options and produces the texts that describe it. ParseArgs first
 * looks for help and version, then collects options and positional arguments in one pass, and
 * checks the rules that span several arguments at the end. The -L and -D parsers share SplitBind
 * and ParsePort, and errors come back as values for the caller to print. Describe and Single work
 * on the parsed forwards, the first for messages and the second for code that handles one
 * listener.
 */
#include "connect/options.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/host_port.hpp"

namespace ondavel::connect {

namespace {

using runtime::Error;
using runtime::Result;

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The digit test runs first, so signs, spaces and empty text are reported as not a number, while
// "0" passes it and is then refused as out of range. `what` is the label the message starts with.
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
  // The size test comes first because front() and back() are undefined on an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Both "" and "[]" end up empty here and are refused.
Result<std::string> ParseHost(std::string_view text) {
  std::string_view host = Unbracketed(text);
  if (host.empty()) return std::unexpected(Error{"HOST is empty"});
  return std::string(host);
}

// Splits "[BIND:]REST" where REST has `restColons` colons; an IPv6 BIND goes in brackets.
// The bind host is left as `bindHost` when not given.
Result<std::string_view> SplitBind(std::string_view text, std::size_t restColons, std::string& bindHost,
                                   const std::function<Error(std::string_view)>& bad) {
  // With brackets the colons inside BIND do not matter: "[::1]:8080:80" has its ']' at index 4, so
  // bindHost becomes "::1" and "8080:80" is returned.
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad("missing ']'"));
    if (close + 1 >= text.size() || text[close + 1] != ':') return std::unexpected(bad("expected ':' after ']'"));
    bindHost = std::string(text.substr(1, close - 1));
    if (bindHost.empty()) return std::unexpected(bad("BIND is empty"));
    return text.substr(close + 2);
  }
  // Without brackets, exactly one colon more than REST needs means a BIND is there. With
  // restColons 1, "localhost:8080:80" has two and is split at the first, while "8080:80" has one
  // and is returned whole. "::1:8080:80" has four, so it is also returned whole and the caller
  // rejects it for its extra colons.
  if (static_cast<std::size_t>(std::ranges::count(text, ':')) == restColons + 1) {
    std::size_t colon = text.find(':');
    bindHost = std::string(text.substr(0, colon));
    if (bindHost.empty()) return std::unexpected(bad("BIND is empty"));
    return text.substr(colon + 1);
  }
  return text;
}

// [BIND:]LOCAL_PORT:GUEST_PORT; BIND is an address or a name, an IPv6 address goes in brackets.
Result<Forward> ParseLocalForward(std::string_view text, Mode kind) {
  const auto bad = [&](std::string_view why) {
    return Error{"bad -L value " + Quoted(text) + ": " + std::string(why)};
  };
  // Loopback stays the bind host unless SplitBind finds a BIND and overwrites it.
  Forward parsed{kind, "127.0.0.1", 0, 0};
  auto ports = SplitBind(text, 1, parsed.bindHost, bad);
  if (!ports) return std::unexpected(ports.error());
  // What is left must hold exactly one colon, so both "8080" and "1:2:3:4" fail here.
  std::size_t colon = ports->find(':');
  if (colon == std::string_view::npos || ports->find(':', colon + 1) != std::string_view::npos) {
    return std::unexpected(bad("expected [BIND:]LOCAL_PORT:GUEST_PORT (an IPv6 BIND goes in brackets)"));
  }
  auto local = ParsePort("LOCAL_PORT", ports->substr(0, colon));
  if (!local) return std::unexpected(local.error());
  auto guest = ParsePort("GUEST_PORT", ports->substr(colon + 1));
  if (!guest) return std::unexpected(guest.error());
  parsed.localPort = *local;
  parsed.guestPort = *guest;
  return parsed;
}

// [BIND:]PORT, as -L's BIND.
Result<Forward> ParseSocksListen(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Error{"bad -D value " + Quoted(text) + ": " + std::string(why)};
  };
  // guestPort stays 0, because a SOCKS request names its own port.
  Forward parsed{Mode::Socks, "127.0.0.1", 0, 0};
  auto port = SplitBind(text, 0, parsed.bindHost, bad);
  if (!port) return std::unexpected(port.error());
  // No colon may remain: "::1:1080" has three, is not split by SplitBind and is refused here,
  // while "[::1]:1080" leaves "1080".
  if (port->find(':') != std::string_view::npos) {
    return std::unexpected(bad("expected [BIND:]PORT (an IPv6 BIND goes in brackets)"));
  }
  auto local = ParsePort("PORT", *port);
  // The label PORT alone does not say which option is wrong, so the -D prefix is added: "-D 0"
  // gives: bad -D value "0": PORT 0 is out of range (1-65535).
  if (!local) return std::unexpected(bad(local.error().text));
  parsed.localPort = *local;
  return parsed;
}

}  // namespace

std::string Describe(const Forward& f) {
  std::string text = f.kind == Mode::Socks ? "-D " : f.kind == Mode::UdpForward ? "-u -L " : "-L ";
  text += net::JoinHostPort(f.bindHost, std::to_string(f.localPort));
  if (f.kind != Mode::Socks) text += ":" + std::to_string(f.guestPort);
  return text;
}

namespace {

// What binding would find only after the first listener is up: one local port given twice, or two
// UDP forwards that would both send from the same guest port.
std::optional<Error> Clash(const std::vector<Forward>& forwards) {
  // A SOCKS server listens on TCP, so for local ports it is compared with the plain TCP forwards.
  const auto udp = [](const Forward& f) { return f.kind == Mode::UdpForward; };
  for (std::size_t i = 0; i < forwards.size(); ++i) {
    // j stays below i, so each pair is compared once and the later forward is the one reported as
    // clashing with the earlier.
    for (std::size_t j = 0; j < i; ++j) {
      const Forward& a = forwards[j];
      const Forward& b = forwards[i];
      if (udp(a) == udp(b) && a.localPort == b.localPort && a.bindHost == b.bindHost) {
        return Error{Describe(b) + ": local " + (udp(b) ? "UDP" : "TCP") + " port " +
                     std::to_string(b.localPort) + " already taken by " + Describe(a)};
      }
      // This holds for UDP alone: "-L 8080:80 -L 8081:80" is accepted, while the same pair with -u
      // before each -L is refused.
      if (udp(a) && udp(b) && a.guestPort == b.guestPort) {
        return Error{Describe(b) + ": UDP guest port " + std::to_string(b.guestPort) + " already taken by " +
                     Describe(a) + " (datagrams leave from the guest port)"};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Options may come before or after the positional arguments. The first error found is returned,
// and nothing is resolved or opened here.
Result<Options> ParseArgs(std::span<const std::string_view> args) {
  Options options;
  bool udp = false;  // -u: the next -L is a UDP forward
  std::vector<std::string_view> positional;

  // Help and version are searched for before anything is parsed, so they win even when other
  // arguments are wrong. They also win in the place of a value: "-p --help" shows the help.
  // Whichever comes first decides, and a "--" ends the search.
  for (std::string_view arg : args) {
    if (arg == "--") break;
    // A default Options has mode Help.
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
      // Everything after "--" is positional, even if it starts with a dash.
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" and an empty argument count as positional. The size test also makes arg[1] below
    // valid.
    if (arg.size() < 2 || arg.front() != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "-u") {
      udp = true;
      continue;
    }
    // -p, -L, -D and -n take a value, attached ("-pPORT") or as the next argument.
    const char flag = arg[1];
    // Other long options end here too, since their second character is a dash.
    if (flag != 'p' && flag != 'L' && flag != 'D' && flag != 'n') {
      return std::unexpected(Error{"unknown option " + Quoted(arg)});
    }
    std::string_view value = arg.substr(2);
    // "-p2222" carries its value along; for "-p 2222" the next argument is consumed by ++i, so the
    // loop does not see it again. That argument is taken as it is, even if it starts with a dash
    // or is empty.
    if (value.empty()) {
      if (i + 1 == args.size()) return std::unexpected(Error{"-" + std::string(1, flag) + " needs a value"});
      value = args[++i];
    }
    if (flag == 'p') {
      auto port = ParsePort("SERVICE_PORT", value);
      if (!port) return std::unexpected(port.error());
      options.servicePort = *port;
    } else if (flag == 'n') {
      if (value.empty()) return std::unexpected(Error{"-n NAME is empty"});
      options.guestNames.emplace_back(value);
    } else {
      // -p and -n do not reach this test, so "-u -p 2222 -L 5353:53" still makes a UDP forward,
      // while "-u -D 1080" is refused.
      if (udp && flag != 'L') return std::unexpected(Error{"-u needs -L"});
      auto parsed = flag == 'L' ? ParseLocalForward(value, udp ? Mode::UdpForward : Mode::TcpForward)
                                : ParseSocksListen(value);
      if (!parsed) return std::unexpected(parsed.error());
      options.forwards.push_back(std::move(*parsed));
      // One -u covers one -L, so the next -L is TCP again unless it has its own.
      udp = false;
    }
  }

  // Still set here means that no -L followed the last -u.
  if (udp) return std::unexpected(Error{"-u needs -L"});
  const bool forward = !options.forwards.empty();
  const bool socks = std::ranges::any_of(options.forwards, [](const Forward& f) { return f.kind == Mode::Socks; });
  // Checked after the loop, so -n may stand before the -D it belongs to.
  if (!options.guestNames.empty() && !socks) return std::unexpected(Error{"-n needs -D"});
  if (auto clash = Clash(options.forwards)) return std::unexpected(*clash);
  // With a forward only HOST is expected, otherwise HOST and GUEST_PORT. For "-L 8080:80 vm-host
  // 22" wanted is 1, so "22" is reported as unexpected.
  const std::size_t wanted = forward ? 1 : 2;
  if (positional.size() > wanted) return std::unexpected(Error{"unexpected argument " + Quoted(positional[wanted])});
  if (positional.empty()) return std::unexpected(Error{forward ? "missing HOST" : "missing HOST and GUEST_PORT"});
  // Reached only when two arguments are wanted and one was given, since the empty case has
  // returned above.
  if (positional.size() < wanted) return std::unexpected(Error{"missing GUEST_PORT"});

  auto host = ParseHost(positional[0]);
  if (!host) return std::unexpected(host.error());
  options.host = std::move(*host);
  if (forward) {
    options.mode = Mode::Forwards;
  } else {
    auto guest = ParsePort("GUEST_PORT", positional[1]);
    if (!guest) return std::unexpected(guest.error());
    options.mode = Mode::Stdio;
    options.guestPort = *guest;
  }
  return options;
}

// The service host, service port and guest names carry over from the whole command line. The
// listener's own fields replace the top-level ones, and the list is emptied so that the copy
// describes a single forward.
Options Single(const Options& all, const Forward& forward) {
  Options one = all;
  one.mode = forward.kind;
  one.bindHost = forward.bindHost;
  one.localPort = forward.localPort;
  one.guestPort = forward.guestPort;
  one.forwards.clear();
  return one;
}

std::string_view HelpText() {
  // Built once, on the first call, and kept until the process exits, so the returned view stays
  // valid. The handshake time and default port are inserted from their constants, but the 10
  // seconds per address are typed into the text and must be kept in step with kConnectLimit by
  // hand.
  static const std::string text = R"(Usage:
  ondavel-connect [-p SERVICE_PORT] HOST GUEST_PORT
  ondavel-connect [-p SERVICE_PORT] FORWARD... [-n NAME]... HOST
      where each FORWARD is one of
        -L [BIND:]LOCAL_PORT:GUEST_PORT      a TCP forward
        -u -L [BIND:]LOCAL_PORT:GUEST_PORT   a UDP forward
        -D [BIND:]PORT                       a SOCKS5 server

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

  -u  Makes the one -L right after it a UDP forward: datagrams instead of
      connections. Every -L without its own -u is TCP, so
        -L 8080:80 -u -L 5353:53 -L 2222:22
      is two TCP forwards and one UDP forward. Datagrams leave this machine
      from UDP port GUEST_PORT (the service takes the guest port from the
      source port), so that port must be free here, ports below 1024 need
      root, and two UDP forwards cannot share a GUEST_PORT.
      Replies go to the latest local sender only.
      On the QEMU host itself it works when started before the guest's UDP
      port is first forwarded (the service then reaches the guest through a
      loopback port QEMU picks); once QEMU holds GUEST_PORT, binding it fails.

  -D [BIND:]PORT
      A SOCKS5 server on BIND:PORT (BIND as for -L), like ssh -D, method "no
      authentication" only. A CONNECT to HOST, or to a NAME given with -n,
      port P reaches guest port P. Names are compared without regard to
      case; an address matches when HOST or a NAME is that address. Any other
      destination gets "connection not allowed by ruleset" and nothing goes to
      the service, so a browser that sends everything through the proxy
      cannot land other sites on a guest port. The success reply means the
      connection to the service stands and the guest port is sent: the
      service gives no acknowledgement, so a guest port with nothing behind
      it shows as a connection closed right after the reply. A service that
      cannot be reached gets "connection refused" or "host unreachable";
      BIND and UDP ASSOCIATE get "command not supported". A client that has
      not finished its greeting and request within )" +
                                 std::to_string(kSocksHandshakeSeconds) + R"( s is closed.
      Each failed request is one line on standard error. With -D 1080:
        curl --socks5-hostname 127.0.0.1:1080 http://vm-host/
        ssh -o ProxyCommand='nc -X 5 -x 127.0.0.1:1080 %h %p' user@vm-host
            (nc of netcat-openbsd)
        chromium --proxy-server=socks5://127.0.0.1:1080 http://vm-host/

  -n NAME
      With -D: one more name (or address) that means the guest; repeatable.

  -p SERVICE_PORT
      The service's port (default )" + std::to_string(kDefaultServicePort) + R"().

  -h, --help
      Show this help.

  --version
      Show the version.

HOST may be a name, an IPv4 address or an IPv6 address. For TCP every address
it resolves to is tried in turn, each for at most 10 seconds; with -u the
first one is used, IPv4 before IPv6. Every listener is opened before any is
served: a local port that is taken is a usage error naming its option.

Exit status: 0 when the connection ended normally, 1 on a failure (name
lookup, connection, input or output), 2 on a bad command line or a local port
that cannot be had.
)";
  return text;
}

}  // namespace ondavel::connect
