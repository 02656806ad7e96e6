#include "relay/relay.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "runtime/live_task.hpp"

namespace ondavel::relay {

namespace {

using asio::ip::tcp;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

void closeQuietly(tcp::socket& s) {
  asio::error_code ignored;
  s.close(ignored);
}

std::string directionText(tcp::socket& from, tcp::socket& to) {
  return "fd " + std::to_string(from.native_handle()) + " -> fd " + std::to_string(to.native_handle());
}

// One direction. Asio reads speculatively, so in bulk each chunk costs one recv and one send.
asio::awaitable<runtime::MaybeError> copy(tcp::socket& from, tcp::socket& to, std::size_t bufSize) {
  runtime::LiveTask task("tcp relay copy", directionText(from, to));
  task.Waiting("relaying");
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  runtime::MaybeError result;
  for (;;) {
    auto [readErr, n] = co_await from.async_read_some(asio::buffer(buf.get(), bufSize), kNoThrow);
    if (n > 0) {
      auto [writeErr, written] = co_await asio::async_write(to, asio::buffer(buf.get(), n), kNoThrow);
      if (writeErr) {
        result = runtime::ErrorFrom(writeErr);
        break;
      }
      if (written != n) {
        result = runtime::Error{"short write"};
        break;
      }
    }
    if (readErr) {
      if (readErr != asio::error::eof) result = runtime::ErrorFrom(readErr);
      break;
    }
  }
  // Closing both ends the other direction: its pending operation completes with an error.
  closeQuietly(to);
  closeQuietly(from);
  co_return stripEndError(std::move(result));
}

struct RelayCount {
  RelayCount() { runtime::GlobalCounters().tcpRelays.fetch_add(1, std::memory_order_relaxed); }
  ~RelayCount() { runtime::GlobalCounters().tcpRelays.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

asio::awaitable<runtime::MaybeError> ForwardConn(asio::any_io_executor ex, std::size_t bufSize, tcp::socket c1,
                                                 tcp::socket c2) {
  RelayCount live;
  if (bufSize == 0) bufSize = TCPBufSize;
  auto [order, failA, errA, failB, errB] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, copy(c2, c1, bufSize), asio::experimental::deferred),
          asio::co_spawn(ex, copy(c1, c2, bufSize), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  closeQuietly(c2);
  closeQuietly(c1);
  if (failA) std::rethrow_exception(failA);
  if (failB) std::rethrow_exception(failB);
  co_return joinDirectionErrors(errA, errB);
}

runtime::MaybeError stripEndError(runtime::MaybeError err) {
  if (err && err->text.find("stream reset") != std::string::npos) return std::nullopt;
  return err;
}

runtime::MaybeError joinDirectionErrors(const runtime::MaybeError& c2ToC1, const runtime::MaybeError& c1ToC2) {
  if (!c2ToC1 || !c1ToC2) return std::nullopt;
  return runtime::Error{c2ToC1->text + "\n" + c1ToC2->text};
}

}  // namespace ondavel::relay
