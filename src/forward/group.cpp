#include "forward/group.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "runtime/latch.hpp"

namespace ondavel::forward {

namespace {

class ForwarderGroup final : public Forwarder {
 public:
  ForwarderGroup(asio::any_io_executor ex, std::vector<std::unique_ptr<Forwarder>> members)
      : ex_(std::move(ex)), members_(std::move(members)) {}

  asio::awaitable<void> Start() override {
    // Each member in a task of its own; the last to end releases the group's Start.
    auto left = std::make_shared<std::size_t>(members_.size());
    auto allEnded = std::make_shared<runtime::Latch>(ex_);
    for (auto& m : members_) {
      asio::co_spawn(ex_, startOne(*m, left, allEnded), asio::detached);
    }
    co_await allEnded->Wait();
  }

  ServiceStatus Status() const override {
    ServiceStatus status = members_.front()->Status();
    for (const auto& m : members_) status.On = status.On || m->Status().On;
    return status;
  }

  void Stop() override {
    for (auto& m : members_) m->Stop();
  }

  asio::awaitable<void> Wait() override {
    for (auto& m : members_) co_await m->Wait();
  }

 private:
  static asio::awaitable<void> startOne(Forwarder& member, std::shared_ptr<std::size_t> left,
                                        std::shared_ptr<runtime::Latch> allEnded) {
    co_await member.Start();
    if (--*left == 0) allEnded->Release();
  }

  asio::any_io_executor ex_;
  std::vector<std::unique_ptr<Forwarder>> members_;
};

}  // namespace

std::unique_ptr<Forwarder> Group(asio::any_io_executor ex, std::vector<std::unique_ptr<Forwarder>> members) {
  if (members.size() == 1) return std::move(members.front());
  return std::make_unique<ForwarderGroup>(std::move(ex), std::move(members));
}

}  // namespace ondavel::forward
