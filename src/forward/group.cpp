/*
 * Drives several forwarders as one. Start launches a task per member and waits on a latch that the
 * last finished task releases; Stop and Wait go through the members in list order, and Status
 * merges their answers. The list must not be empty: Status reads the first member, and the
 * countdown needs a task to reach zero.
 */
#include "forward/group.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/latch.hpp"
#include "tasks/start_task.hpp"

namespace ondavel::forward {

namespace {

class ForwarderGroup final : public Forwarder {
 public:
  ForwarderGroup(asio::any_io_executor ex, std::vector<std::unique_ptr<Forwarder>> members, const log::Logger& logger)
      : ex_(std::move(ex)), members_(std::move(members)), logger_(logger) {}

  asio::awaitable<void> Start() override {
    // Each member in a task of its own; the last to end releases the group's Start.
    auto left = std::make_shared<std::size_t>(members_.size());
    auto allEnded = std::make_shared<runtime::Latch>(ex_);
    for (auto& m : members_) {
      tasks::StartTask(ex_, startOne(*m, left, allEnded), "forwarder of one listen address",
                         tasks::TaskOwner::Service(logger_));
    }
    co_await allEnded->Wait();
  }

  // The members' ports, each once ("49210,49199" when the listen entries differ in port).
  ServiceStatus Status() const override {
    ServiceStatus status = members_.front()->Status();
    std::vector<std::string> ports{status.LocalPort};
    for (const auto& m : members_) {
      ServiceStatus one = m->Status();
      // Merged before the duplicate check, so a member sharing an earlier one's port still counts
      // towards On.
      status.On = status.On || one.On;
      if (std::ranges::find(ports, one.LocalPort) != ports.end()) continue;
      ports.push_back(one.LocalPort);
      status.LocalPort += "," + one.LocalPort;
    }
    return status;
  }

  void Stop() override {
    for (auto& m : members_) m->Stop();
  }

  asio::awaitable<void> Wait() override {
    for (auto& m : members_) co_await m->Wait();
  }

 private:
  // Each task keeps the count and latch alive itself, but only refers to its member, so the group
  // must outlive it.
  static asio::awaitable<void> startOne(Forwarder& member, std::shared_ptr<std::size_t> left,
                                        std::shared_ptr<runtime::Latch> allEnded) {
    co_await member.Start();
    // With two members the count goes 2, 1, 0, and only the second to end releases.
    if (--*left == 0) allEnded->Release();
  }

  asio::any_io_executor ex_;
  std::vector<std::unique_ptr<Forwarder>> members_;
  const log::Logger& logger_;
};

}  // namespace

std::unique_ptr<Forwarder> Group(asio::any_io_executor ex, std::vector<std::unique_ptr<Forwarder>> members,
                                 const log::Logger& logger) {
  // A lone member is handed back unwrapped.
  if (members.size() == 1) return std::move(members.front());
  return std::make_unique<ForwarderGroup>(std::move(ex), std::move(members), logger);
}

}  // namespace ondavel::forward
