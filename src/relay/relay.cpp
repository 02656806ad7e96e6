#include "relay/relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "net/queued_read.hpp"
#include "net/socket_records.hpp"
#include "relay/buffer_pool.hpp"
#include "relay/pipe_pool.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/counters.hpp"
#include "runtime/live_task.hpp"

namespace ondavel::relay {

namespace {

using asio::ip::tcp;

void closeQuietly(tcp::socket& s) {
  asio::error_code ignored;
  s.close(ignored);
}

// The descriptors of a direction, source first, as a live task's detail.
std::string directionText(const void* fds) {
  const int* fd = static_cast<const int*>(fds);
  return "fd " + std::to_string(fd[0]) + " -> fd " + std::to_string(fd[1]);
}

// Sends what MSG_MORE held back: setting TCP_NODELAY (already on) pushes the pending segments out.
bool pushHeld(tcp::socket& to) {
  const int one = 1;
  return ::setsockopt(to.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// Chunks one direction moves before it lets the other tasks of the loop run.
constexpr int kChunksPerTurn = 128;
// Full chunks in a row after which a direction moves its bytes with splice instead.
constexpr int kFullChunksToSplice = 2;
// Pipe loads one direction moves before it lets the other tasks of the loop run.
constexpr int kPipeLoadsPerTurn = 4;

// How the direction ends; true for a clean end. A clean end of the source passes the half-close on
// and lets the other direction finish, so an answer sent after a client's end of input still
// arrives; a failure ends the other direction too: closing completes its pending wait with an
// error. When the other direction has ended already, both sockets are closed next, and the close
// sends the end itself.
bool finish(tcp::socket& from, tcp::socket& to, const runtime::MaybeError& result, bool otherEnded) {
  if (!result) {
    asio::error_code ignored;
    if (!otherEnded) to.shutdown(tcp::socket::shutdown_send, ignored);
    return true;
  }
  closeQuietly(to);
  closeQuietly(from);
  return false;
}

// Lends a direction's buffer to a read that waits: taken as the source turns readable.
net::LentBuffer lend(PooledBuffer& buf) {
  return net::LentBuffer{[](void* b) { return static_cast<PooledBuffer*>(b)->Whole(); },
                         [](void* b) { static_cast<PooledBuffer*>(b)->Release(); }, &buf};
}

// The directions still running, and what the relay waits on until the last one has ended: a
// timer that never expires, cancelled then.
struct Running {
  int left;
  asio::steady_timer ended;
};

// One direction, driven by the loop's completions rather than by a coroutine of its own: a relay
// that waits is its two directions, each with one pending read, and no buffer.
//
// Every read tells whether more is queued behind it (net/queued_read.hpp). While something is, the
// next chunk is read directly from the non-blocking socket, with no trip through the event loop: a
// busy stream costs one read and one send per chunk. (Asio's operations post their completion when
// they finish at once, and the loop polls epoll once per posted handler.) When nothing is, the
// direction waits in the loop, which reads as the socket turns readable: no read that finds nothing,
// and an end of stream that came with the last bytes is read at once. A chunk with more behind it
// goes out with MSG_MORE, so a busy stream leaves in large segments instead of one per chunk (half
// the CPU per byte); before waiting on an empty source, anything that held back is pushed out. A
// direction that keeps filling its buffer moves on with splice through a pipe of the pool while the
// source has bytes, then gives the pipe back: short, interactive chunks never meet a pipe. The
// buffer goes back to the pool whenever the direction waits or splices (every chunk has left it by
// then) and is taken again by the read that finds bytes.
class Direction {
 public:
  Direction(tcp::socket& from, tcp::socket& to, std::size_t bufSize, std::atomic<std::int64_t>& total,
            Running& running)
      : from_(from), to_(to), total_(total), running_(running), buf_(bufSize),
        fds_{from.native_handle(), to.native_handle()}, task_("tcp relay copy", &directionText, fds_) {}

  // Bytes read from the source before the start go in the buffer here.
  char* Head() { return buf_.Data(); }
  // Starts with `head` bytes in the buffer; `headMore` tells whether more was queued behind them.
  void Start(const Direction& other, std::size_t head, bool headMore) {
    other_ = &other;
    d_.more = headMore;
    if (head == 0 || sendChunk(head)) next();
  }

  bool Ended() const { return ended_; }
  bool Clean() const { return clean_; }
  std::size_t Moved() const { return moved_; }
  bool SourceEnded() const { return d_.sourceEnded; }
  const runtime::MaybeError& Err() const { return d_.result; }
  // Whether the other direction was still running as this one ended, and the bytes it had moved.
  bool FirstToEnd() const { return !otherHadEnded_; }
  std::size_t OtherMovedAtEnd() const { return otherMoved_; }

 private:
  // Where the direction stands between its chunks.
  struct State {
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

  // Moves chunks until the source is empty (then waits in the loop), the direction ends, or it
  // goes on later (the destination full, a spell of splicing, a turn given to the loop).
  void next() {
    for (;;) {
      if (d_.fullRun >= kFullChunksToSplice) {
        buf_.Release();
        if (startSplice()) return;
        d_.fullRun = 0;  // no pipe to be had: copy on, and ask again after a few more full chunks
      }
      if (!d_.more) return wait();
      const net::QueuedRead r = net::ReadQueued(from_, buf_.Whole());
      if (r.err == asio::error::would_block) return wait();
      if (!d_.Read(r.err, r.n, r.more, buf_.Size())) return end();
      if (!sendChunk(r.n)) return;
    }
  }

  void wait() {
    if (d_.held) d_.held = !pushHeld(to_);
    buf_.Release();
    task_.Waiting("relaying: source empty");
    net::AsyncReadQueued(from_, lend(buf_), [this](const asio::error_code& err, std::size_t n, bool more) {
      if (!d_.Read(err, n, more, buf_.Size())) return end();
      if (sendChunk(n)) next();
    });
  }

  // Sends the n bytes of the buffer; true when the direction may go on at once.
  bool sendChunk(std::size_t n) {
    flags_ = d_.more ? MSG_MORE : 0;
    asio::error_code err;
    const std::size_t sent = to_.send(asio::buffer(buf_.Data(), n), flags_, err);  // most chunks leave whole, here
    if (err && err != asio::error::would_block) {
      d_.result = runtime::ErrorFrom(err);
      end();
      return false;
    }
    if (sent < n) {
      restFrom_ = sent;
      restTo_ = n;
      sendRest();
      return false;
    }
    return chunkSent(n);
  }

  // The rest of a chunk the destination did not take at once, waiting while it is full.
  void sendRest() {
    asio::error_code err;
    while (restFrom_ < restTo_) {
      const std::size_t written = to_.send(asio::buffer(buf_.Data() + restFrom_, restTo_ - restFrom_), flags_, err);
      restFrom_ += written;
      if (err == asio::error::would_block) {
        task_.Waiting("relaying: destination full");
        to_.async_wait(tcp::socket::wait_write, [this](const asio::error_code& e) {
          if (e) return fail(runtime::ErrorFrom(e));
          sendRest();
        });
        return;
      }
      if (!err && written == 0) return fail(runtime::Error{"short write"});
      if (err) return fail(runtime::ErrorFrom(err));
    }
    if (chunkSent(restTo_)) next();
  }

  // True when the direction may go on at once.
  bool chunkSent(std::size_t n) {
    d_.held = d_.more;
    moved_ += n;
    total_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    if (++chunks_ < kChunksPerTurn) return true;
    chunks_ = 0;
    asio::post(from_.get_executor(), [this] { next(); });
    return false;
  }

  void fail(runtime::Error err) {
    d_.result = std::move(err);
    end();
  }

  // A spell of splicing: from -> pipe -> to until the source is empty (or ends, or fails), with no
  // copy through user space; false when no pipe is to be had.
  bool startSplice() {
    std::optional<Pipe> pipe = ThreadPipes().Take();
    if (!pipe) return false;
    pipe_.emplace(std::move(*pipe));
    task_.Waiting("relaying: splicing");
    spellMoved_ = 0;
    loads_ = 0;
    spliceLoad();
    return true;
  }

  void spliceLoad() {
    do {
      lastIn_ = ::splice(from_.native_handle(), nullptr, pipe_->WriteEnd(), nullptr, kPipeBytes,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (lastIn_ < 0 && errno != EAGAIN) {
        d_.sourceEnded = d_.sourceEnded || errno == ECONNRESET;
        return spliceEnded(runtime::LastErrnoError());
      }
      pipeLeft_ = lastIn_ > 0 ? static_cast<std::size_t>(lastIn_) : 0;
    } while (spliceDrain() && spliceLoaded());
  }

  // Empties the pipe into the destination; false when it waits for room (and goes on by itself)
  // or failed.
  bool spliceDrain() {
    while (pipeLeft_ > 0) {
      const ssize_t out = ::splice(pipe_->ReadEnd(), nullptr, to_.native_handle(), nullptr, pipeLeft_,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (out > 0) {
        pipeLeft_ -= static_cast<std::size_t>(out);
        spellMoved_ += static_cast<std::size_t>(out);
        continue;
      }
      const asio::error_code err = out < 0 ? runtime::LastErrnoCode() : asio::error_code(asio::error::broken_pipe);
      if (err != asio::error::would_block) {
        spliceEnded(runtime::ErrorFrom(err));
        return false;
      }
      task_.Waiting("relaying: destination full");
      to_.async_wait(tcp::socket::wait_write, [this](const asio::error_code& e) {
        if (e) return spliceEnded(runtime::ErrorFrom(e));
        if (spliceDrain() && spliceLoaded()) spliceLoad();
      });
      return false;
    }
    return true;
  }

  // After a load has left the pipe; true to load again at once.
  bool spliceLoaded() {
    if (lastIn_ == 0) {
      d_.sourceEnded = true;
      spliceEnded(std::nullopt, true);
      return false;
    }
    if (lastIn_ < 0) {
      net::MarkEmpty(from_);
      spliceEnded(std::nullopt, false);
      return false;
    }
    if (++loads_ < kPipeLoadsPerTurn) return true;
    loads_ = 0;
    asio::post(from_.get_executor(), [this] { spliceLoad(); });
    return false;
  }

  // The spell is over: the pipe goes back (a failed one is dropped, it may still hold bytes).
  void spliceEnded(runtime::MaybeError failure, bool sourceEnded = false) {
    if (failure) {
      ThreadPipes().Drop(std::move(*pipe_));
    } else {
      ThreadPipes().Give(std::move(*pipe_));  // empty
    }
    pipe_.reset();
    moved_ += spellMoved_;
    total_.fetch_add(static_cast<std::int64_t>(spellMoved_), std::memory_order_relaxed);
    if (failure) d_.result = std::move(failure);
    if (d_.result || sourceEnded) return end();
    // Still a busy stream: straight back to splicing after the next full chunk.
    d_.fullRun = kFullChunksToSplice - 1;
    d_.more = false;  // the source was found empty
    if (spellMoved_ != 0) d_.held = false;  // spliced bytes took what MSG_MORE held
    next();
  }

  void end() {
    buf_.Release();
    ended_ = true;
    otherHadEnded_ = other_->ended_;
    otherMoved_ = other_->moved_;
    clean_ = finish(from_, to_, d_.result, otherHadEnded_);
    if (--running_.left == 0) running_.ended.cancel();  // last: the relay may go on and free this
  }

  tcp::socket& from_;
  tcp::socket& to_;
  std::atomic<std::int64_t>& total_;
  Running& running_;
  const Direction* other_ = nullptr;
  PooledBuffer buf_;
  const int fds_[2];  // for the live task's detail
  runtime::LiveTask task_;
  State d_;
  std::size_t moved_ = 0;
  std::size_t otherMoved_ = 0;
  std::size_t restFrom_ = 0, restTo_ = 0;  // of the chunk being sent
  std::optional<Pipe> pipe_;               // while splicing
  ssize_t lastIn_ = 0;                     // what the last load into the pipe took
  std::size_t pipeLeft_ = 0;               // bytes of it still in the pipe
  std::size_t spellMoved_ = 0;
  int chunks_ = 0;  // since the last turn given to the loop
  int loads_ = 0;
  int flags_ = 0;   // of the chunk being sent
  bool ended_ = false, clean_ = false, otherHadEnded_ = false;
};

// Relays of this thread now, and the most of them since their memory was last given back.
thread_local std::size_t threadRelays = 0, threadRelaysPeak = 0;
// Relays at least at the peak, and at most a quarter of it left, before memory is given back: a
// crowd that has mostly gone, not the ups and downs of a few.
constexpr std::size_t kCrowd = 64;

// Gives the system back the memory of relays that have ended: the loop's records of their sockets
// first, which would keep the pages around them.
void giveBackMemory(const asio::any_io_executor& ex) {
  net::FreeClosedSocketRecordsSoon(ex, [] {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  });
}

struct RelayCount {
  RelayCount() {
    runtime::GlobalCounters().tcpRelays.fetch_add(1, std::memory_order_relaxed);
    runtime::GlobalCounters().tcpRelaysTotal.fetch_add(1, std::memory_order_relaxed);
    threadRelaysPeak = std::max(threadRelaysPeak, ++threadRelays);
  }
  ~RelayCount() {
    runtime::GlobalCounters().tcpRelays.fetch_sub(1, std::memory_order_relaxed);
    if (!ended_) --threadRelays;
  }
  // The relay has ended with both sockets closed (not destroyed with its loop, which gives all back
  // anyway): the last of a crowd gives back the memory of those gone.
  void Ended(const asio::any_io_executor& ex) {
    ended_ = true;
    --threadRelays;
    if (threadRelaysPeak >= kCrowd && threadRelays <= threadRelaysPeak / 4) {
      threadRelaysPeak = threadRelays;
      giveBackMemory(ex);
    }
  }

 private:
  bool ended_ = false;
};

}  // namespace

asio::awaitable<runtime::MaybeError> ForwardConn(std::size_t bufSize, tcp::socket& c1, tcp::socket& c2, Trace* trace,
                                                 Head c1Head) {
  RelayCount live;
  if (bufSize == 0) bufSize = TCPBufSize;
  // A socket that cannot be switched fails its first read instead.
  asio::error_code ignored;
  if (!c1.non_blocking()) c1.non_blocking(true, ignored);
  if (!c2.non_blocking()) c2.non_blocking(true, ignored);
  auto& counters = runtime::GlobalCounters();
  counters.bytesClientToGuest.fetch_add(static_cast<std::int64_t>(c1Head.sent), std::memory_order_relaxed);
  Running running{2, asio::steady_timer(c1.get_executor(), asio::steady_timer::time_point::max())};
  Direction up(c1, c2, bufSize, counters.bytesClientToGuest, running);
  Direction down(c2, c1, bufSize, counters.bytesGuestToClient, running);
  const std::size_t head = std::min(c1Head.bytes.size(), bufSize);
  if (head != 0) std::memcpy(up.Head(), c1Head.bytes.data(), head);  // no head: data() may be null
  up.Start(down, head, c1Head.more || head < c1Head.bytes.size());
  down.Start(up, 0, false);
  while (running.left > 0) co_await running.ended.async_wait(runtime::AsTuple);
  closeQuietly(c2);
  closeQuietly(c1);
  live.Ended(c1.get_executor());
  if (trace) {
    trace->c2Sent = down.Moved() > 0;
    trace->c2EndedFirst = down.SourceEnded() && down.FirstToEnd();
    trace->c1SentFirst = c1Head.sent + down.OtherMovedAtEnd() > 0;
    trace->c2DirectionFirst = down.FirstToEnd();
    trace->c1ToC2 = c1Head.sent + up.Moved();
    trace->c2ToC1 = down.Moved();
    trace->c1ToC2Err = up.Err();
    trace->c2ToC1Err = down.Err();
  }
  co_return joinDirectionErrors(stripEndError(down.Err()), stripEndError(up.Err()));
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
