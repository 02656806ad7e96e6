/*
 * Classifies how a finished TCP relay or UDP flow ended, and packs a relay's ending with its byte
 * counts and duration into a Record.
 */
#include "access_log/ending.hpp"

#include <cerrno>
#include <string>

#include <asio/error.hpp>

namespace ondavel::access_log {

namespace {

bool either(const relay::Trace& t, int code) {
  return runtime::HasErrno(t.c1ToC2Err, code) || runtime::HasErrno(t.c2ToC1Err, code);
}

}  // namespace

Ending RelayEnding(const relay::Trace& t) {
  // Errors are looked at before the order of closing: an ECONNRESET in either direction gives
  // Reset even when c2DirectionFirst is false, which would otherwise read as ClientClosed.
  if (either(t, ECONNRESET) || either(t, EPIPE)) return Ending::Reset;
  if (either(t, ETIMEDOUT)) return Ending::Timeout;
  if (!t.c2DirectionFirst) return Ending::ClientClosed;
  return t.c2Sent ? Ending::GuestClosed : Ending::Refused;
}

Ending FlowEnding(const std::error_code& failure, bool swept) {
  // Asked first, so a swept flow is a Timeout whatever error its socket reports, operation_aborted
  // included.
  if (swept) return Ending::Timeout;
  if (failure == asio::error::connection_refused) return Ending::Refused;
  if (failure == asio::error::operation_aborted || failure == asio::error::bad_descriptor) {
    return Ending::ClosedByService;
  }
  return Ending::Reset;
}

Record RelayRecord(std::string client, int guestPort, std::string target, const relay::Trace& trace,
                   std::chrono::steady_clock::time_point started) {
  return Record{std::move(client), guestPort, std::move(target), trace.c1ToC2, trace.c2ToC1,
                std::chrono::steady_clock::now() - started, RelayEnding(trace)};
}

}  // namespace ondavel::access_log
