#include "relay/relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/queued_read.hpp"
#include "relay/buffer_pool.hpp"
#include "relay/pipe_pool.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/latch.hpp"
#include "runtime/counters.hpp"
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

// How one direction ended: its source's clean end, or a failure (as it was, for the trace).
struct CopyEnd {
  bool clean = false;
  runtime::MaybeError err;
  std::size_t moved = 0;     // bytes sent on
  bool sourceEnded = false;  // the source closed or reset, rather than the relay closing it
};

// Full chunks in a row after which a direction moves its bytes with splice instead.
constexpr int kFullChunksToSplice = 2;
// Pipe loads one direction moves before it lets the other tasks of the loop run.
constexpr int kPipeLoadsPerTurn = 4;

// What a spell of splicing ended with.
enum class Spliced { SourceEmpty, SourceEnded, Failed };

// A spell of splicing: how it ended, the bytes it sent on (also when it failed), and the failure.
struct SpliceEnd {
  Spliced how = Spliced::SourceEmpty;
  std::size_t moved = 0;
  bool sourceEnded = false;  // the source closed or reset
  runtime::MaybeError failure;
};

// Moves from -> pipe -> to until the source is empty (or ends, or fails), with no copy through user
// space. The pipe is empty whenever this returns SourceEmpty or SourceEnded.
asio::awaitable<SpliceEnd> splice(tcp::socket& from, tcp::socket& to, const Pipe& pipe, runtime::LiveTask& task) {
  auto ex = from.get_executor();
  SpliceEnd end;
  for (int loads = 0;;) {
    const ssize_t in = ::splice(from.native_handle(), nullptr, pipe.WriteEnd(), nullptr, kPipeBytes,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in < 0 && errno != EAGAIN) {
      end.sourceEnded = errno == ECONNRESET;
      end.failure = runtime::LastErrnoError();
      end.how = Spliced::Failed;
      co_return end;
    }
    for (std::size_t left = in > 0 ? static_cast<std::size_t>(in) : 0; left > 0;) {
      const ssize_t out =
          ::splice(pipe.ReadEnd(), nullptr, to.native_handle(), nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (out > 0) {
        left -= static_cast<std::size_t>(out);
        end.moved += static_cast<std::size_t>(out);
        continue;
      }
      asio::error_code err = out < 0 ? runtime::LastErrnoCode() : asio::error_code(asio::error::broken_pipe);
      if (err == asio::error::would_block) {
        task.Waiting("relaying: destination full");
        std::tie(err) = co_await to.async_wait(tcp::socket::wait_write, runtime::AsTuple);
      }
      if (err) {
        end.failure = runtime::ErrorFrom(err);
        end.how = Spliced::Failed;
        co_return end;
      }
    }
    if (in == 0) {
      end.sourceEnded = true;
      end.how = Spliced::SourceEnded;
      co_return end;
    }
    if (in < 0) {
      net::MarkEmpty(from);
      end.how = Spliced::SourceEmpty;
      co_return end;
    }
    if (++loads == kPipeLoadsPerTurn) {
      loads = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

// The rest of a chunk the destination did not take at once, waiting while it is full.
asio::awaitable<runtime::MaybeError> sendRest(tcp::socket& to, const char* buf, std::size_t n, int flags,
                                              runtime::LiveTask& task) {
  asio::error_code err;
  for (std::size_t sent = 0; sent < n;) {
    const std::size_t written = to.send(asio::buffer(buf + sent, n - sent), flags, err);
    sent += written;
    if (err == asio::error::would_block) {
      task.Waiting("relaying: destination full");
      std::tie(err) = co_await to.async_wait(tcp::socket::wait_write, runtime::AsTuple);
    } else if (!err && written == 0) {
      co_return runtime::Error{"short write"};
    }
    if (err) co_return runtime::ErrorFrom(err);
  }
  co_return std::nullopt;
}

// Splices through a pipe of the pool while the source has bytes and gives the pipe back (a failed
// one is dropped); none when no pipe is to be had.
asio::awaitable<std::optional<SpliceEnd>> spliceWithPooledPipe(tcp::socket& from, tcp::socket& to,
                                                                runtime::LiveTask& task) {
  auto pipe = ThreadPipes().Take();
  if (!pipe) co_return std::nullopt;
  task.Waiting("relaying: splicing");
  SpliceEnd end = co_await splice(from, to, *pipe, task);
  if (end.how == Spliced::Failed) {
    ThreadPipes().Drop(std::move(*pipe));
  } else {
    ThreadPipes().Give(std::move(*pipe));
  }
  co_return end;
}

// How the direction ends. A clean end of the source passes the half-close on and lets the other
// direction finish, so an answer sent after a client's end of input still arrives; a failure ends
// the other direction too: closing completes its pending wait with an error. When the other
// direction has ended already, both sockets are closed next, and the close sends the end itself.
CopyEnd finish(tcp::socket& from, tcp::socket& to, runtime::MaybeError result, std::size_t moved, bool sourceEnded,
               bool otherEnded) {
  if (!result) {
    asio::error_code ignored;
    if (!otherEnded) to.shutdown(tcp::socket::shutdown_send, ignored);
    return CopyEnd{true, std::nullopt, moved, sourceEnded};
  }
  closeQuietly(to);
  closeQuietly(from);
  return CopyEnd{false, std::move(result), moved, sourceEnded};
}

// Where one direction stands between its chunks.
struct DirectionState {
  runtime::MaybeError result;
  bool sourceEnded = false;
  bool more = false;  // the last read left bytes or the end queued behind it
  bool held = false;  // the last chunk went out with MSG_MORE and may still sit in the destination
  int fullRun = 0;    // full chunks in a row

  // Takes in a read of n bytes into a buffer of bufSize; false when the source has ended.
  bool Read(const asio::error_code& err, std::size_t n, bool moreQueued, std::size_t bufSize) {
    if (err) {
      sourceEnded = err == asio::error::eof || err == asio::error::connection_reset;
      if (err != asio::error::eof) result = runtime::ErrorFrom(err);
      return false;
    }
    more = moreQueued;
    fullRun = n == bufSize ? fullRun + 1 : 0;
    return true;
  }
};

// Lends a direction's buffer to a read that waits: taken as the source turns readable.
net::LentBuffer lend(PooledBuffer& buf) {
  return net::LentBuffer{[](void* b) { return static_cast<PooledBuffer*>(b)->Whole(); },
                         [](void* b) { static_cast<PooledBuffer*>(b)->Release(); }, &buf};
}

// One direction. Every read tells whether more is queued behind it (net/queued_read.hpp). While
// something is, the next chunk is read directly from the non-blocking socket, with no trip through
// the event loop: a busy stream costs one read and one send per chunk. (Asio's operations post their
// completion when they finish at once, and the loop polls epoll once per posted handler.) When
// nothing is, the copy waits in the loop, which reads as the socket turns readable: no read that
// finds nothing, and an end of stream that came with the last bytes is read at once. A chunk with
// more behind it goes out with MSG_MORE, so a busy stream leaves in large segments instead of one
// per chunk (half the CPU per byte); before waiting on an empty source, anything that held back is
// pushed out. A direction that keeps filling its buffer moves on with splice through a pipe of the
// pool while the source has bytes, then gives the pipe back: short, interactive chunks never meet a
// pipe. The buffer goes back to the pool whenever the direction waits or splices (every chunk has
// left it by then) and is taken again by the read that finds bytes. `ended` turns true as the
// direction ends, before it closes anything.
// `head` bytes already in the buffer go first; `headMore` tells whether more was queued behind them.
// `otherEnded` is the other direction's `ended`. `moved` counts this direction's bytes as they move,
// for the caller to look at while it runs; `total` is the process-wide count of them.
asio::awaitable<CopyEnd> copy(tcp::socket& from, tcp::socket& to, PooledBuffer& buf, std::size_t head,
                              bool headMore, const bool& otherEnded, bool& ended, std::size_t& moved,
                              std::atomic<std::int64_t>& total) {
  runtime::LiveTask task("tcp relay copy", directionText(from, to));
  auto ex = from.get_executor();
  DirectionState d;
  d.more = headMore;
  asio::error_code err;
  for (int chunks = 0;; head = 0) {
    std::size_t n = head;
    if (n == 0) {
      if (d.fullRun >= kFullChunksToSplice) {
        buf.Release();
        std::optional<SpliceEnd> spliced = co_await spliceWithPooledPipe(from, to, task);
        if (spliced) {
          moved += spliced->moved;
          d.sourceEnded = d.sourceEnded || spliced->sourceEnded;
          if (spliced->failure) d.result = std::move(spliced->failure);
          total.fetch_add(static_cast<std::int64_t>(spliced->moved), std::memory_order_relaxed);
          if (spliced->how == Spliced::Failed || spliced->how == Spliced::SourceEnded) break;
        }
        // Still a busy stream: straight back to splicing after the next full chunk. Without a pipe
        // to be had: copy on, and ask again after a few more full chunks.
        d.fullRun = spliced ? kFullChunksToSplice - 1 : 0;
        if (spliced) {
          d.more = false;  // the source was found empty
          if (spliced->moved != 0) d.held = false;  // spliced bytes took what MSG_MORE held
        }
      }
      bool more = false;
      if (d.more) {
        const net::QueuedRead r = net::ReadQueued(from, buf.Whole());
        err = r.err, n = r.n, more = r.more;
      }
      if (!d.more || err == asio::error::would_block) {
        if (d.held) d.held = !pushHeld(to);
        buf.Release();
        task.Waiting("relaying: source empty");
        std::tie(err, n, more) = co_await net::AsyncReadQueued(from, lend(buf), runtime::AsTuple);
      }
      if (!d.Read(err, n, more, buf.Size())) break;
    }
    const int flags = d.more ? MSG_MORE : 0;
    const char* const bytes = buf.Data();
    const std::size_t sent = to.send(asio::buffer(bytes, n), flags, err);  // most chunks leave whole, here
    if (err && err != asio::error::would_block) {
      d.result = runtime::ErrorFrom(err);
    } else if (sent < n) {
      d.result = co_await sendRest(to, bytes + sent, n - sent, flags, task);
    }
    if (d.result) break;
    d.held = d.more;
    moved += n;
    total.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    if (++chunks == kChunksPerTurn) {
      chunks = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  buf.Release();
  ended = true;
  co_return finish(from, to, std::move(d.result), moved, d.sourceEnded, otherEnded);
}

struct RelayCount {
  RelayCount() {
    runtime::GlobalCounters().tcpRelays.fetch_add(1, std::memory_order_relaxed);
    runtime::GlobalCounters().tcpRelaysTotal.fetch_add(1, std::memory_order_relaxed);
  }
  ~RelayCount() { runtime::GlobalCounters().tcpRelays.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

asio::awaitable<runtime::MaybeError> ForwardConn(asio::any_io_executor ex, std::size_t bufSize, tcp::socket c1,
                                                 tcp::socket c2, Trace* trace, Head c1Head) {
  RelayCount live;
  if (bufSize == 0) bufSize = TCPBufSize;
  // A socket that cannot be switched fails its first read instead.
  asio::error_code ignored;
  if (!c1.non_blocking()) c1.non_blocking(true, ignored);
  if (!c2.non_blocking()) c2.non_blocking(true, ignored);
  // Each direction holds a buffer only while its bytes pass. c1 -> c2 runs as a task of its own
  // and c2 -> c1 runs here: a held relay costs two coroutine frames, little else.
  PooledBuffer upBuf(bufSize), downBuf(bufSize);
  const std::size_t head = std::min(c1Head.bytes.size(), bufSize);
  if (head != 0) std::memcpy(upBuf.Data(), c1Head.bytes.data(), head);  // no head: data() may be null
  const bool headMore = c1Head.more || head < c1Head.bytes.size();
  runtime::Latch upEnded(ex);
  std::exception_ptr upFailure, downFailure;
  CopyEnd up, down;
  bool upDone = false, downDone = false;
  std::size_t upMoved = 0, downMoved = 0;
  auto& counters = runtime::GlobalCounters();
  counters.bytesClientToGuest.fetch_add(static_cast<std::int64_t>(c1Head.sent), std::memory_order_relaxed);
  asio::co_spawn(ex,
                 copy(c1, c2, upBuf, head, headMore, downDone, upDone,
                      upMoved, counters.bytesClientToGuest),
                 [&](std::exception_ptr failure, CopyEnd end) {
                   upFailure = failure;
                   up = std::move(end);
                   upEnded.Release();
                 });
  try {
    down = co_await copy(c2, c1, downBuf, 0, false, upDone, downDone, downMoved,
                         counters.bytesGuestToClient);
  } catch (...) {
    downFailure = std::current_exception();
  }
  if (trace) {
    trace->c2Sent = down.moved > 0;
    trace->c2EndedFirst = down.sourceEnded && !upDone;
    trace->c1SentFirst = c1Head.sent + upMoved > 0;
    trace->c2DirectionFirst = !upDone;
  }
  // A clean end leaves the other direction running until it ends too; anything else ends it now.
  if (!down.clean) {
    closeQuietly(c2);
    closeQuietly(c1);
  }
  co_await upEnded.Wait();
  closeQuietly(c2);
  closeQuietly(c1);
  if (trace) {
    trace->c1ToC2 = c1Head.sent + up.moved;
    trace->c2ToC1 = down.moved;
    trace->c1ToC2Err = up.err;
    trace->c2ToC1Err = down.err;
  }
  if (downFailure) std::rethrow_exception(downFailure);
  if (upFailure) std::rethrow_exception(upFailure);
  co_return joinDirectionErrors(stripEndError(down.err), stripEndError(up.err));
}

runtime::MaybeError stripEndError(runtime::MaybeError err) {
  if (runtime::HasErrno(err, EPIPE)) return std::nullopt;
  return err;
}

runtime::MaybeError joinDirectionErrors(const runtime::MaybeError& c2ToC1, const runtime::MaybeError& c1ToC2) {
  if (!c2ToC1 || !c1ToC2) return std::nullopt;
  return runtime::Error{c2ToC1->text + "\n" + c1ToC2->text};
}

}  // namespace ondavel::relay
