// The guest ports offered to clients, as ONDAVEL_PORTS names them.
#pragma once

#include <bitset>
#include <memory>
#include <string_view>

#include "runtime/error.hpp"

namespace ondavel::settings {

class PortSet {
 public:
  // "22,80,443,8000-8999": ports 1 to 65535 and inclusive ranges, comma-separated.
  static runtime::Result<PortSet> Parse(std::string_view text);

  bool Contains(int port) const { return port >= 0 && port <= 65535 && (*ports_)[static_cast<std::size_t>(port)]; }

 private:
  PortSet() : ports_(std::make_shared<std::bitset<65536>>()) {}
  std::shared_ptr<std::bitset<65536>> ports_;  // shared: copies go into every callback
};

}  // namespace ondavel::settings
