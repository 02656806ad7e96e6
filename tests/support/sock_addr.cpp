/*
 * Turns a host text and a port into a socket address and back into text: the family is picked from
 * the text on the way in and read from ss_family on the way out.
 */
#include "support/sock_addr.hpp"

#include <arpa/inet.h>

namespace ondavel::testing {

SockAddr SockAddr::Of(const std::string& host, std::uint16_t port) {
  SockAddr a;
  if (host.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
    // The length is that of the chosen family's structure, not of the larger storage it sits in,
    // and goes to socket calls beside get().
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &in4->sin_addr);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

std::string SockAddr::Host() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  }
  return text;
}

}  // namespace ondavel::testing
