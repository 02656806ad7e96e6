// The two-way stream relay and the buffer sizes of the forwarding services.
#pragma once

#include <cstddef>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "runtime/error.hpp"

namespace ondavel::relay {

// Buffer per direction of a TCP relay.
inline constexpr std::size_t TCPBufSize = 2048;
// Every datagram buffer of the UDP service: the largest UDP payload over IPv4.
inline constexpr std::size_t UDPBufSize = 65507;

// What a relay saw of c2, for a caller that judges whether c2 answered at all.
struct Trace {
  bool c2Sent = false;        // c2 sent at least one byte
  bool c2EndedFirst = false;  // c2 ended (closed or reset) while c1 was still sending
  bool c1SentFirst = false;   // c1's bytes had gone to c2 before c2 ended
  // For the record of the relay: bytes each way, which side's stream ended first, and each
  // direction's failure as it was (none for a clean end), before stripEndError.
  std::size_t c1ToC2 = 0;
  std::size_t c2ToC1 = 0;
  bool c2DirectionFirst = false;  // the c2 -> c1 direction ended before the other
  runtime::MaybeError c1ToC2Err;
  runtime::MaybeError c2ToC1Err;
};

// Bytes already read from c1, to reach c2 before anything else, and whether more was queued behind
// them (an end of stream counts). At most one buffer's worth.
struct Head {
  std::string_view bytes;
  bool more = false;
  std::size_t sent = 0;  // bytes of c1's stream already sent to c2 before these, counted as moved
};

// Copies c1 -> c2 and c2 -> c1 at once. A direction whose source ends cleanly passes the end on as
// a half-close and the other carries on; a direction that fails closes both sockets, which ends the
// other. Returns after both copies have ended and both sockets are closed. Errors only when both directions failed: the c2 -> c1 text, a newline, the c1 -> c2 text.
// A `bufSize` of 0 means TCPBufSize. `trace`, when given, is filled in before the return. The
// sockets stay the caller's, alive until the return: a held relay keeps no second copy of them.
asio::awaitable<runtime::MaybeError> ForwardConn(std::size_t bufSize, asio::ip::tcp::socket& c1,
                                                 asio::ip::tcp::socket& c2, Trace* trace = nullptr, Head c1Head = {});

// A write the peer had already gone away from (EPIPE, by its code) is an ordinary end, not a failure.
// A reset stays a failure: a reset peer's relay reports both directions' errors.
runtime::MaybeError stripEndError(runtime::MaybeError err);

// The relay's result from its two direction errors (already passed through stripEndError).
runtime::MaybeError joinDirectionErrors(const runtime::MaybeError& c2ToC1, const runtime::MaybeError& c1ToC2);

}  // namespace ondavel::relay
