/*
 * Decides a SOCKS5 handshake from the bytes received so far. The parsers keep nothing between
 * calls: each starts again at the first byte, and the caller repeats with a longer buffer while
 * the status is Incomplete. The greeting's size tells where the request begins. The host that the
 * request names is then looked up in GuestNames, which compares canonical forms on both sides.
 */
#include "connect/socks.hpp"

#include <algorithm>

#include <asio/ip/address.hpp>

namespace ondavel::connect::socks {

namespace {

constexpr std::uint8_t kAddressV4 = 1;
constexpr std::uint8_t kAddressName = 3;
constexpr std::uint8_t kAddressV6 = 4;

Request invalidRequest(Reply failure, std::string why) {
  Request r;
  r.status = Status::Invalid;
  r.failure = failure;
  r.why = std::move(why);
  return r;
}

std::string commandName(std::uint8_t command) {
  if (command == 2) return "BIND";
  if (command == 3) return "UDP ASSOCIATE";
  return std::to_string(command);
}

}  // namespace

Greeting ParseGreeting(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes[0] != kVersion) return {Status::Invalid, 0, "not SOCKS version 5"};
  if (bytes.size() < 2) return {};
  const std::size_t methods = bytes[1];
  if (methods == 0) return {Status::Invalid, 0, "no authentication methods offered"};
  if (bytes.size() < 2 + methods) return {};
  const auto offered = bytes.subspan(2, methods);
  if (std::ranges::find(offered, kNoAuthentication) == offered.end()) {
    return {Status::Invalid, 0, "\"no authentication\" not among the methods offered"};
  }
  // The size stops at the last method, so bytes beyond it stay for the request: 05 01 00 gives 3
  // even when more has arrived.
  return {Status::Complete, 2 + methods, {}};
}

std::array<std::uint8_t, 2> MethodAnswer(bool accepted) {
  return {kVersion, accepted ? kNoAuthentication : kNoAcceptableMethods};
}

Request ParseRequest(std::span<const std::uint8_t> bytes) {
  // Each field is judged as soon as it has arrived, so a bad request is answered without waiting.
  if (bytes.empty()) return {};
  if (bytes[0] != kVersion) return invalidRequest(Reply::GeneralFailure, "request not in SOCKS version 5");
  if (bytes.size() < 2) return {};
  if (bytes[1] != kConnect) {
    return invalidRequest(Reply::CommandNotSupported, "command " + commandName(bytes[1]) + " not supported");
  }
  // Version, command, a reserved byte that is not examined, and the address type.
  if (bytes.size() < 4) return {};
  std::size_t addressSize = 0;
  std::size_t addressAt = 4;
  switch (bytes[3]) {
    case kAddressV4:
      addressSize = 4;
      break;
    case kAddressV6:
      addressSize = 16;
      break;
    case kAddressName:
      if (bytes.size() < 5) return {};
      addressSize = bytes[4];
      // A name is preceded by its length byte, so it starts one byte later than a numeric address.
      addressAt = 5;
      if (addressSize == 0) return invalidRequest(Reply::GeneralFailure, "empty host name");
      break;
    default:
      return invalidRequest(Reply::AddressTypeNotSupported,
                            "address type " + std::to_string(bytes[3]) + " not supported");
  }
  // The last 2 bytes are the port. The name "vm" makes 5 + 2 + 2 = 9, an IPv4 address 4 + 4 + 2 =
  // 10.
  const std::size_t size = addressAt + addressSize + 2;
  // Everything below indexes without further checks and relies on this one.
  if (bytes.size() < size) return {};

  Request r;
  r.status = Status::Complete;
  r.size = size;
  const auto address = bytes.subspan(addressAt, addressSize);
  if (bytes[3] == kAddressV4) {
    asio::ip::address_v4::bytes_type v4;
    std::ranges::copy(address, v4.begin());
    r.host = asio::ip::address_v4(v4).to_string();
  } else if (bytes[3] == kAddressV6) {
    asio::ip::address_v6::bytes_type v6;
    std::ranges::copy(address, v6.begin());
    r.host = asio::ip::address_v6(v6).to_string();
  } else {
    r.host.assign(address.begin(), address.end());
  }
  // The port arrives high byte first: 0x1F 0x90 is 31 * 256 + 144 = 8080.
  r.port = static_cast<std::uint16_t>(bytes[size - 2] << 8 | bytes[size - 1]);
  return r;
}

std::array<std::uint8_t, 10> EncodeReply(Reply reply) {
  // Failures have the same ten bytes as success; only the second differs.
  return {kVersion, static_cast<std::uint8_t>(reply), 0, kAddressV4, 0, 0, 0, 0, 0, 0};
}

std::string CanonicalHost(std::string_view host) {
  // "vm." and "vm" are the same fully qualified name.
  while (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  asio::error_code ec;
  // With an error code instead of an exception, since failing to parse is the ordinary case of a
  // host name.
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    // An IPv4-mapped IPv6 address names the same IPv4 host.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
  }
  std::string name(host);
  // Only ASCII letters change, whatever the locale; other bytes are kept as they are.
  std::ranges::transform(name, name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return name;
}

GuestNames::GuestNames(const std::vector<std::string>& names) {
  for (std::string_view name : names) {
    // An IPv6 address as the command line gives it, in brackets.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // Stored in canonical form, so Contains converts only its argument: "VM." given here matches
    // "vm" asked for later.
    names_.push_back(CanonicalHost(name));
  }
}

bool GuestNames::Contains(std::string_view host) const {
  return std::ranges::find(names_, CanonicalHost(host)) != names_.end();
}

}  // namespace ondavel::connect::socks
