#include "forward/header_watch.hpp"

#include <utility>

namespace ondavel::forward {

HeaderWatch::HeaderWatch(asio::any_io_executor ex, HeaderLimits limits)
    : limits_(limits),
      timer_(std::move(ex)),
      waiting_(ClientCounts::Create({limits.waitingPerAddress, limits.waitingTotal})) {}

HeaderWatch::Wait::Wait(HeaderWatch& watch, asio::ip::tcp::socket& socket, const asio::ip::address& addr)
    : slot_(watch.waiting_->Take(addr)) {
  if (!slot_.Admitted()) return;
  ++watch.count_;
  watch_ = &watch;
  socket_ = &socket;
  deadline_ = std::chrono::steady_clock::now() + watch.limits_.timeout;
  prev_ = watch.tail_;
  if (watch.tail_) watch.tail_->next_ = this;
  else watch.head_ = this;
  watch.tail_ = this;
  watch.arm();
}

void HeaderWatch::Wait::Release() {
  if (!watch_) return;
  watch_->unlink(*this);
  watch_ = nullptr;
}

void HeaderWatch::unlink(Wait& w) {
  if (w.socket_) {  // still in the list: not expired
    if (w.prev_) w.prev_->next_ = w.next_;
    else head_ = w.next_;
    if (w.next_) w.next_->prev_ = w.prev_;
    else tail_ = w.prev_;
    w.socket_ = nullptr;
  }
  --count_;
  w.slot_.Release();
}

// The timer is armed for the oldest deadline and left alone when that client goes early: it then
// fires once for nothing, rather than costing a timer update per client.
void HeaderWatch::arm() {
  if (armed_ || !head_) return;
  armed_ = true;
  timer_.expires_at(head_->deadline_);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& err) {
    self->armed_ = false;
    if (!err) self->expire();
  });
}

void HeaderWatch::expire() {
  const auto now = std::chrono::steady_clock::now();
  while (head_ && head_->deadline_ <= now) {
    Wait& w = *head_;
    head_ = w.next_;
    if (head_) head_->prev_ = nullptr;
    else tail_ = nullptr;
    w.timedOut_ = true;
    asio::error_code ignored;
    w.socket_->close(ignored);  // ends the pending header read
    w.socket_ = nullptr;
  }
  arm();
}

}  // namespace ondavel::forward
