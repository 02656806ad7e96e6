// Every setting of the service, read once from the environment into one value; with none set the
// service runs as designed. A new setting is one row of the reader's table (settings.cpp).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "settings/listen_addresses.hpp"
#include "settings/port_set.hpp"

namespace ondavel::settings {

struct Settings {
  std::optional<std::string> vmAddr;  // VM_ADDR; none: the designed guest address, or the libvirt domain's
  bool debug = false;                 // DEBUG=y: the forwarders' debug lines
  // The bounds on live clients; none: the forwarders' own defaults.
  std::optional<std::size_t> maxRelays;            // ONDAVEL_MAX_RELAYS
  std::optional<std::size_t> maxRelaysPerAddress;  // ONDAVEL_MAX_RELAYS_PER_ADDRESS
  std::optional<std::size_t> maxFlows;             // ONDAVEL_MAX_FLOWS
  std::optional<std::size_t> maxFlowsPerAddress;   // ONDAVEL_MAX_FLOWS_PER_ADDRESS
  std::vector<ListenAddress> listen;      // ONDAVEL_LISTEN; empty: the wildcard address at the service port
  std::optional<PortSet> ports;           // ONDAVEL_PORTS; none: every guest port
  bool loopbackRules = false;             // ONDAVEL_LOOPBACK_RULES=y
  bool accessLog = false;                 // ONDAVEL_ACCESS_LOG=y
  std::optional<asio::ip::tcp::endpoint> metrics;  // ONDAVEL_METRICS
  std::optional<std::string> libvirtDomain;  // ONDAVEL_LIBVIRT_DOMAIN: the monitor is this domain's, through libvirt
};

// A setting whose value cannot be used.
struct BadSetting {
  std::string name;
  std::string value;
  std::string reason;  // empty for a bound: its value is simply not a positive whole number
};

// Reads every setting through `getenv`, in the order of the reader's table; the first bad one stops
// the reading. A variable set but empty counts as unset; a switch is on only for exactly "y".
std::expected<Settings, BadSetting> ReadSettings(const std::function<const char*(const char*)>& getenv);

// The variables ReadSettings reads, in its order.
std::span<const std::string_view> SettingNames();

}  // namespace ondavel::settings
