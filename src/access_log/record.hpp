// The record of every ended TCP relay and UDP flow: one Info line each, when the operator asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ondavel::access_log {

// How a relay or flow ended.
enum class Ending {
  ClientClosed,
  GuestClosed,
  Reset,            // either side reset (or a write met a peer that had gone)
  Refused,          // the guest ended before it sent anything; for a flow: the port was unreachable
  Timeout,          // keep-alive gave up (TCP), or idle too long (UDP)
  ClosedByService,  // a flow closed by the service: stopping, or its forward taken back
};

std::string_view EndingText(Ending how);

struct Record {
  std::string client;   // the client's address text
  int guestPort = 0;
  std::string target;   // the host address dialled
  std::uint64_t toGuest = 0;
  std::uint64_t toClient = 0;
  std::chrono::steady_clock::duration duration{};
  Ending how = Ending::ClientClosed;
};

// Set once at start-up, before any relay or flow exists.
void Enable(bool on);
bool Enabled();

// "connection ended" / "flow ended", when enabled.
void ConnectionEnded(const Record& record);
void FlowEnded(const Record& record);

}  // namespace ondavel::access_log
