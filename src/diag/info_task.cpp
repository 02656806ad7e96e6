/*
 * Answers info signals one at a time: each received signal gets two log lines and a dump before
 * the next is awaited. The loop has no exit of its own.
 */
#include "diag/info_task.hpp"

#include "diag/stack_dump.hpp"
#include "runtime/live_task.hpp"

namespace ondavel::diag {

asio::awaitable<void> RunInfoTask(tasks::SignalQueue& infoChan, InfoSources sources, const log::Logger& logger,
                                  runtime::OffLoopWorker& dumper) {
  runtime::LiveTask task("info signal task");
  for (;;) {
    task.Waiting("info signal");
    co_await infoChan.Receive();
    task.Waiting("writing forwarder info");
    logger.Info("forwarder info", {log::String("tcp", sources.tcp.Status().Json()),
                                   log::String("udp", sources.udp.Status().Json())});
    // Without a ports callback both lists are empty, and the line is still logged.
    auto [tcpPorts, udpPorts] = sources.ports ? sources.ports() : std::pair<std::vector<long long>, std::vector<long long>>{};
    logger.Info("qemu hostfwd port info", {log::Ints("tcp", std::move(tcpPorts)), log::Ints("udp", std::move(udpPorts))});
    // Taken here, on the loop that owns what they show; the file is written on the dumper's thread.
    const std::string sections = sources.sections ? sources.sections() : std::string();
    task.Waiting("stack dump");
    // Captures this coroutine's locals by reference, so the frame has to stay suspended below
    // until the dump has run.
    auto dump = [&] { DumpRuntimeStack(logger, sources.dumpDir, sections); };
    co_await dumper.Run(std::move(dump));
  }
}

}  // namespace ondavel::diag
