/*
 * Fills one settings value from the environment by walking a table that pairs each variable name
 * with the function that reads it. ReadSettings skips unset and empty variables, hands the rest to
 * their row's function and stops at the first that returns a reason. Rows run in table order and
 * write into the same Settings, so a later row can rely on what an earlier one stored. The list of
 * names is derived from the same table and cannot drift from it.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "protocol.hpp"
#include "settings/listen_addresses.hpp"
#include "settings/metrics_address.hpp"

namespace ondavel::settings {

namespace {

// Empty: taken. Otherwise why the value cannot be used (an empty text for a bound, see BadSetting).
using Reading = std::optional<std::string>;

// Why `port` cannot serve the metrics, if it is one the service or its monitor listens on: taken
// first, it would keep the other from starting.
std::optional<std::string> portTheServiceNeeds(std::uint16_t port, const std::vector<ListenAddress>& listen) {
  if (port == protocol::kMonitorPort) return "port " + std::to_string(port) + " is QEMU's monitor";
  // ServicePorts gives the designed port for an empty list, so that port is refused even when no
  // listen address was set.
  const std::vector<std::uint16_t> own = ServicePorts(listen);
  if (std::ranges::find(own, port) != own.end()) {
    return "port " + std::to_string(port) + " is the service's own";
  }
  return std::nullopt;
}

// A positive whole number, digits only.
Reading readCount(const std::string& v, std::optional<std::size_t>& into) {
  std::size_t parsed = 0;
  const char* end = v.data() + v.size();
  auto [at, ec] = std::from_chars(v.data(), end, parsed);
  // from_chars stops at the first character that is no digit, so "12x" leaves at short of end; a
  // sign fails likewise, and a number too large for size_t sets ec. The empty string returned is
  // still a refusal, since the caller tests whether the optional holds something.
  if (ec != std::errc() || at != end || parsed == 0) return std::string();
  into = parsed;
  return std::nullopt;
}

template <class T>
Reading take(runtime::Result<T> parsed, std::optional<T>& into) {
  if (!parsed) return parsed.error().text;
  into = std::move(*parsed);
  return std::nullopt;
}

// read is a plain function pointer, so the row lambdas cannot capture anything and reach the
// settings through s alone.
struct Variable {
  std::string_view name;
  Reading (*read)(const std::string& value, Settings& s);  // called only for a value set and not empty
};

// In reading order: a value that depends on another comes after it (the metrics port on the listen ports).
constexpr std::array kVariables{
    Variable{"VM_ADDR", [](const std::string& v, Settings& s) -> Reading { s.vmAddr = v; return std::nullopt; }},
    Variable{"DEBUG", [](const std::string& v, Settings& s) -> Reading { s.debug = v == "y"; return std::nullopt; }},
    Variable{"ONDAVEL_MAX_RELAYS", [](const std::string& v, Settings& s) { return readCount(v, s.maxRelays); }},
    Variable{"ONDAVEL_MAX_RELAYS_PER_ADDRESS",
             [](const std::string& v, Settings& s) { return readCount(v, s.maxRelaysPerAddress); }},
    Variable{"ONDAVEL_MAX_FLOWS", [](const std::string& v, Settings& s) { return readCount(v, s.maxFlows); }},
    Variable{"ONDAVEL_MAX_FLOWS_PER_ADDRESS",
             [](const std::string& v, Settings& s) { return readCount(v, s.maxFlowsPerAddress); }},
    Variable{"ONDAVEL_LISTEN",
             [](const std::string& v, Settings& s) -> Reading {
               auto parsed = ParseListenAddresses(v);
               if (!parsed) return parsed.error().text;
               s.listen = std::move(*parsed);
               return std::nullopt;
             }},
    Variable{"ONDAVEL_PORTS", [](const std::string& v, Settings& s) { return take(PortSet::Parse(v), s.ports); }},
    Variable{"ONDAVEL_METRICS",
             [](const std::string& v, Settings& s) -> Reading {
               auto parsed = ParseMetricsAddress(v);
               if (!parsed) return parsed.error().text;
               // taken has the type of Reading, so its text is returned as the reason; s.metrics
               // is set only after this passes.
               if (auto taken = portTheServiceNeeds(parsed->port(), s.listen)) return taken;
               s.metrics = *parsed;
               return std::nullopt;
             }},
    Variable{"ONDAVEL_LIBVIRT_DOMAIN",
             [](const std::string& v, Settings& s) -> Reading { s.libvirtDomain = v; return std::nullopt; }},
    Variable{"ONDAVEL_LOOPBACK_RULES",
             [](const std::string& v, Settings& s) -> Reading { s.loopbackRules = v == "y"; return std::nullopt; }},
    Variable{"ONDAVEL_ACCESS_LOG",
             [](const std::string& v, Settings& s) -> Reading { s.accessLog = v == "y"; return std::nullopt; }},
};

constexpr auto kNames = [] {
  std::array<std::string_view, kVariables.size()> names{};
  for (std::size_t i = 0; i < kVariables.size(); ++i) names[i] = kVariables[i].name;
  return names;
}();

}  // namespace

std::expected<Settings, BadSetting> ReadSettings(const std::function<const char*(const char*)>& getenv) {
  Settings s;
  for (const Variable& variable : kVariables) {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string name(variable.name);
    const char* v = getenv(name.c_str());
    if (!v || !*v) continue;
    const std::string value(v);
    if (auto bad = variable.read(value, s)) return std::unexpected(BadSetting{name, value, std::move(*bad)});
  }
  return s;
}

// The span stays valid for the whole run because kNames has static storage.
std::span<const std::string_view> SettingNames() { return kNames; }

}  // namespace ondavel::settings
