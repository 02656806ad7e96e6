// Copying one byte stream into another, and joining two connections in both directions.
#pragma once

#include <array>
#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "runtime/as_tuple.hpp"

namespace ondavel::connect {

inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

// Why a copy stopped: `from` ended cleanly (no error), or reading or writing failed.
struct CopyEnd {
  enum class Side { None, Read, Write };
  Side side = Side::None;
  asio::error_code error;

  bool Clean() const { return side == Side::None; }
};

// Copies until `from` ends or either side fails. Every byte read has been written when it returns cleanly.
template <class From, class To>
asio::awaitable<CopyEnd> CopyUntilEnd(From& from, To& to) {
  std::array<char, kCopyBufferSize> buffer;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), runtime::AsTuple);
    if (rec == asio::error::eof) co_return CopyEnd{};
    if (rec) co_return CopyEnd{CopyEnd::Side::Read, rec};
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), runtime::AsTuple);
    if (wec) co_return CopyEnd{CopyEnd::Side::Write, wec};
  }
}

// Relays both directions; the end of one direction is passed on as a shutdown of the sending side,
// so either peer may half-close. Returns when both directions are done or one has failed; a failure
// closes both connections.
asio::awaitable<void> RelayConnections(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b);

}  // namespace ondavel::connect
