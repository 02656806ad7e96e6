// The operator's optional settings from the environment; with none set the service runs as designed.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "settings/listen_addresses.hpp"
#include "settings/port_set.hpp"

namespace ondavel::settings {

struct OperatorSettings {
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
  std::string reason;
};

// Reads the settings through `getenv` (a variable set but empty counts as unset). A switch is on
// only for exactly "y", as DEBUG is.
std::expected<OperatorSettings, BadSetting> ReadOperatorSettings(
    const std::function<const char*(const char*)>& getenv);

}  // namespace ondavel::settings
