#include "relay/relay.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>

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

// Chunks one direction moves before it lets the other tasks of the loop run.
constexpr int kChunksPerTurn = 16;

// One direction. Each chunk is first tried directly on the non-blocking sockets, so a busy stream
// costs one recv and one send per chunk and no trip through the event loop; the copy waits in the
// loop only when its source is empty or its destination full. (Asio's own operations would post
// every completion, and the loop polls epoll once per posted handler.)
asio::awaitable<runtime::MaybeError> copy(tcp::socket& from, tcp::socket& to, std::size_t bufSize) {
  runtime::LiveTask task("tcp relay copy", directionText(from, to));
  task.Waiting("relaying");
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  auto ex = from.get_executor();
  runtime::MaybeError result;
  asio::error_code err;
  for (int chunks = 0;;) {
    const std::size_t n = from.read_some(asio::buffer(buf.get(), bufSize), err);
    if (err == asio::error::would_block) {
      std::tie(err) = co_await from.async_wait(tcp::socket::wait_read, kNoThrow);
      if (!err) continue;
    }
    if (err) {
      if (err != asio::error::eof) result = runtime::ErrorFrom(err);
      break;
    }
    for (std::size_t sent = 0; sent < n && !result;) {
      const std::size_t written = to.write_some(asio::buffer(buf.get() + sent, n - sent), err);
      sent += written;
      if (err == asio::error::would_block) {
        std::tie(err) = co_await to.async_wait(tcp::socket::wait_write, kNoThrow);
      } else if (!err && written == 0) {
        result = runtime::Error{"short write"};
      }
      if (err) result = runtime::ErrorFrom(err);
    }
    if (result) break;
    if (++chunks == kChunksPerTurn) {
      chunks = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  // Closing both ends the other direction: its pending wait completes with an error.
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
  asio::error_code ignored;
  c1.non_blocking(true, ignored);  // a socket that cannot be switched fails its first read instead
  c2.non_blocking(true, ignored);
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
