/*
 * Creates the TCP and UDP forwarders for the configured listen addresses. Both factories first
 * make one bounds object from the defaults and the settings, then pass a small lambda to
 * onEveryAddress, which calls it for each address and joins the results into a group. The lambdas
 * run only during that call, so they can capture the factory's parameters by reference.
 */
#include "app/forwarders.hpp"

#include <optional>
#include <vector>

#include "app/main_log.hpp"
#include "forward/group.hpp"
#include "forward/tcp.hpp"
#include "forward/udp.hpp"

namespace ondavel::app {

namespace {

// `make(address, port)` for every listen entry, or once for the wildcard address at `port`.
template <class Make>
runtime::Result<std::unique_ptr<forward::Forwarder>> onEveryAddress(asio::any_io_executor ex,
                                                                     const settings::Settings& s, int port,
                                                                     Make make) {
  // The port argument counts only here; with a listen list each entry brings its own. This path
  // returns the single forwarder without a group around it.
  if (s.listen.empty()) return make(std::nullopt, port);
  std::vector<std::unique_ptr<forward::Forwarder>> members;
  for (const auto& entry : s.listen) {
    auto one = make(entry.address, entry.port);
    // Named, so that the operator sees which of the listed addresses could not be had.
    if (!one) {
      // One failure fails the whole call: returning here destroys the forwarders already in
      // members, so the caller never gets a partial set.
      return std::unexpected(runtime::Error{"ONDAVEL_LISTEN address " + entry.Text() + ": " + one.error().text});
    }
    members.push_back(std::move(*one));
  }
  return forward::Group(std::move(ex), std::move(members), MainLog());
}

// The forwarder's default bounds, each replaced by the setting that names it.
forward::ClientCaps capsOf(forward::ClientCaps caps, const std::optional<std::size_t>& total,
                           const std::optional<std::size_t>& perAddress) {
  // This tests whether the setting is present, not its value, so a given 0 is copied too. With
  // only the total set to 500, the total becomes 500 and perAddress keeps its default.
  if (total) caps.total = *total;
  if (perAddress) caps.perAddress = *perAddress;
  return caps;
}

}  // namespace

runtime::Result<std::unique_ptr<forward::Forwarder>> NewTcpService(asio::any_io_executor ex,
                                                                   lease::QemuHostForwardFunc callback, int port,
                                                                   log::Level level, const settings::Settings& s) {
  // Made once, outside the lambda, so that all addresses draw on the same bounds; made inside,
  // each address would get limits of its own.
  auto bounds = forward::NewTcpBounds(ex, {}, capsOf(forward::kDefaultRelayCaps, s.maxRelays, s.maxRelaysPerAddress));
  return onEveryAddress(ex, s, port, [&](std::optional<asio::ip::address> addr, int at) {
    // The callback is passed without a move because the lambda may run again for the next address,
    // which would then get a moved-from callback.
    return forward::NewTCPForwarder(ex, callback, at, level, bounds, addr);
  });
}

runtime::Result<std::unique_ptr<forward::Forwarder>> NewUdpService(asio::any_io_executor ex,
                                                                   lease::QemuHostForwardFunc callback, int port,
                                                                   log::Level level, const settings::Settings& s,
                                                                   forward::RuleListensAt ruleListensAt) {
  auto bounds = forward::NewUdpBounds({.flows = capsOf(forward::kDefaultFlowCaps, s.maxFlows, s.maxFlowsPerAddress)});
  // The same scheme as for TCP, with the caps set as the flows member of the bounds; ruleListensAt
  // goes to each forwarder too.
  return onEveryAddress(ex, s, port, [&](std::optional<asio::ip::address> addr, int at) {
    return forward::NewUDPForwarder(ex, callback, at, level, bounds, addr, ruleListensAt);
  });
}

}  // namespace ondavel::app
