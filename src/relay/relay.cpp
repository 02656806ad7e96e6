#include "relay/relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/as_tuple.hpp"
#include "runtime/latch.hpp"
#include "runtime/live_task.hpp"

namespace ondavel::relay {

namespace {

using asio::ip::tcp;

void closeQuietly(tcp::socket& s) {
  asio::error_code ignored;
  s.close(ignored);
}

std::string directionText(tcp::socket& from, tcp::socket& to) {
  return "fd " + std::to_string(from.native_handle()) + " -> fd " + std::to_string(to.native_handle());
}

// Sends what MSG_MORE held back: setting TCP_NODELAY (already on) pushes the pending segments out.
bool pushHeld(tcp::socket& to) {
  const int one = 1;
  return ::setsockopt(to.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// Chunks one direction moves before it lets the other tasks of the loop run.
constexpr int kChunksPerTurn = 128;

// How one direction ended: its source's clean end, or a failure (after stripEndError).
struct CopyEnd {
  bool clean = false;
  runtime::MaybeError err;
  std::size_t moved = 0;     // bytes sent on
  bool sourceEnded = false;  // the source closed or reset, rather than the relay closing it
};

// One direction. A busy stream costs one recv and one send per chunk and no trip through the event
// loop: after a full chunk the next is read directly from the non-blocking socket. After a short
// chunk the source is most likely empty, so the copy waits in the loop at once, through Asio's own
// read: the reactor reads when the socket turns readable, without a wasted recv and without the
// epoll_ctl that every async_wait costs. (Asio's operations post their completion when they finish
// at once, and the loop polls epoll once per posted handler: hence the direct calls.) A full chunk
// goes out with MSG_MORE, so a busy stream leaves in large segments instead of one per chunk (half
// the CPU per byte); before waiting on an empty source, what that held back is pushed out.
// `ended` turns true as the direction ends, before it closes anything.
asio::awaitable<CopyEnd> copy(tcp::socket& from, tcp::socket& to, asio::mutable_buffer whole, bool& ended) {
  runtime::LiveTask task("tcp relay copy", directionText(from, to));
  char* const buf = static_cast<char*>(whole.data());
  const std::size_t bufSize = whole.size();
  auto ex = from.get_executor();
  runtime::MaybeError result;
  asio::error_code err;
  bool drained = false;  // the last chunk was short
  bool held = false;     // the last chunk went out with MSG_MORE and may still sit in `to`
  std::size_t moved = 0;
  bool sourceEnded = false;
  for (int chunks = 0;;) {
    std::size_t n = 0;
    if (!drained) n = from.read_some(whole, err);
    if (drained || err == asio::error::would_block) {
      if (held) held = !pushHeld(to);
      task.Waiting("relaying: source empty");
      std::tie(err, n) = co_await from.async_read_some(whole, runtime::AsTuple);
    }
    if (err) {
      sourceEnded = err == asio::error::eof || err == asio::error::connection_reset;
      if (err != asio::error::eof) result = runtime::ErrorFrom(err);
      break;
    }
    drained = n < bufSize;
    held = !drained;
    const int flags = held ? MSG_MORE : 0;
    for (std::size_t sent = 0; sent < n && !result;) {
      const std::size_t written = to.send(asio::buffer(buf + sent, n - sent), flags, err);
      sent += written;
      if (err == asio::error::would_block) {
        task.Waiting("relaying: destination full");
        std::tie(err) = co_await to.async_wait(tcp::socket::wait_write, runtime::AsTuple);
      } else if (!err && written == 0) {
        result = runtime::Error{"short write"};
      }
      if (err) result = runtime::ErrorFrom(err);
    }
    if (result) break;
    moved += n;
    if (++chunks == kChunksPerTurn) {
      chunks = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  ended = true;
  if (!result) {
    // The source ended cleanly: pass the half-close on and let the other direction finish, so an
    // answer sent after a client's end of input still arrives.
    asio::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return CopyEnd{true, std::nullopt, moved, sourceEnded};
  }
  // A failure ends the other direction too: closing completes its pending wait with an error.
  closeQuietly(to);
  closeQuietly(from);
  co_return CopyEnd{false, stripEndError(std::move(result)), moved, sourceEnded};
}

struct RelayCount {
  RelayCount() { runtime::GlobalCounters().tcpRelays.fetch_add(1, std::memory_order_relaxed); }
  ~RelayCount() { runtime::GlobalCounters().tcpRelays.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

asio::awaitable<runtime::MaybeError> ForwardConn(asio::any_io_executor ex, std::size_t bufSize, tcp::socket c1,
                                                 tcp::socket c2, Trace* trace) {
  RelayCount live;
  if (bufSize == 0) bufSize = TCPBufSize;
  // A socket that cannot be switched fails its first read instead.
  asio::error_code ignored;
  if (!c1.non_blocking()) c1.non_blocking(true, ignored);
  if (!c2.non_blocking()) c2.non_blocking(true, ignored);
  // Both directions' buffers in one block. c1 -> c2 runs as a task of its own and c2 -> c1 runs
  // here: a held relay costs two coroutine frames and the buffers, little else.
  auto buffers = std::make_unique_for_overwrite<char[]>(2 * bufSize);
  runtime::Latch upEnded(ex);
  std::exception_ptr upFailure, downFailure;
  CopyEnd up, down;
  bool upDone = false, downDone = false;
  asio::co_spawn(ex, copy(c1, c2, asio::buffer(buffers.get() + bufSize, bufSize), upDone),
                 [&](std::exception_ptr failure, CopyEnd end) {
                   upFailure = failure;
                   up = std::move(end);
                   upEnded.Release();
                 });
  try {
    down = co_await copy(c2, c1, asio::buffer(buffers.get(), bufSize), downDone);
  } catch (...) {
    downFailure = std::current_exception();
  }
  if (trace) *trace = Trace{down.moved > 0, down.sourceEnded && !upDone};
  // A clean end leaves the other direction running until it ends too; anything else ends it now.
  if (!down.clean) {
    closeQuietly(c2);
    closeQuietly(c1);
  }
  co_await upEnded.Wait();
  closeQuietly(c2);
  closeQuietly(c1);
  if (downFailure) std::rethrow_exception(downFailure);
  if (upFailure) std::rethrow_exception(upFailure);
  co_return joinDirectionErrors(down.err, up.err);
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
