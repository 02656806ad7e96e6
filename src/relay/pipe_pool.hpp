// Pipes for moving a busy stream socket -> pipe -> socket with splice(2), without copying through
// user space. A relay holds one only while its bytes flow and gives it back at once; a few stay
// open for the next, the rest are closed. None to be had (the pool at its cap, or the process out
// of descriptors) simply means the relay keeps copying.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace ondavel::relay {

// What a pipe of the pool holds at most.
inline constexpr std::size_t kPipeBytes = 256 * 1024;

// Both ends of a non-blocking pipe; closed with the object.
class Pipe {
 public:
  Pipe(int readEnd, int writeEnd) : r_(readEnd), w_(writeEnd) {}
  Pipe(Pipe&& o) noexcept : r_(std::exchange(o.r_, -1)), w_(std::exchange(o.w_, -1)) {}
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe();
  int ReadEnd() const { return r_; }
  int WriteEnd() const { return w_; }

 private:
  int r_, w_;
};

class PipePool {
 public:
  // At most `inUse` pipes out at once; up to `idle` kept open between uses.
  PipePool(std::size_t inUse, std::size_t idle) : maxInUse_(inUse), maxIdle_(idle) {}
  std::optional<Pipe> Take();
  // Back with an empty pipe.
  void Give(Pipe pipe);
  // A pipe that may still hold bytes: closed.
  void Drop(Pipe) { --inUse_; }
  void Limit(std::size_t inUse) { maxInUse_ = inUse; }
  std::size_t InUse() const { return inUse_; }
  std::size_t Idle() const { return idle_.size(); }

 private:
  std::size_t maxInUse_, maxIdle_;
  std::size_t inUse_ = 0;
  std::vector<Pipe> idle_;
};

// The pool of the calling thread (each event loop thread has its own).
PipePool& ThreadPipes();

}  // namespace ondavel::relay
