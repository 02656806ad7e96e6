#include "app/run.hpp"

#include <cstdlib>

#include <asio/io_context.hpp>

#include "access_log/record.hpp"
#include "app/guest_address.hpp"
#include "app/main_log.hpp"
#include "app/open_files.hpp"
#include "app/serve.hpp"
#include "diag/thread_stacks.hpp"
#include "runtime/off_loop_worker.hpp"
#include "tasks/start_task.hpp"
#include "settings/settings.hpp"

namespace ondavel::app {

namespace {

// The settings from the environment; a bad one is the one Fatal line "invalid setting".
settings::Settings readEnvironment() {
  auto s = settings::ReadSettings(std::getenv);
  if (!s) {
    const settings::BadSetting& bad = s.error();
    if (bad.reason.empty()) {
      MainLog().Fatal("invalid setting", {log::String("name", bad.name), log::String("value", bad.value)});
    }
    MainLog().Fatal("invalid setting",
                    {log::String("name", bad.name), log::String("value", bad.value), log::Err(bad.reason)});
  }
  return std::move(*s);
}

// DEBUG=y: the forwarders' debug lines, and the entry's own.
log::Level levelOf(const settings::Settings& s) {
  if (!s.debug) return log::Level::Info;
  log::SetLevel(MainLog().Module(), log::Level::Debug);
  return log::Level::Debug;
}

}  // namespace

int Run() {
  MainLog();  // before the settings: the level of a module without a logger cannot be set
  const settings::Settings s = readEnvironment();
  const log::Level level = levelOf(s);
  access_log::Enable(s.accessLog);
  std::string guestAddress = GuestAddress(s);
  RaiseOpenFileLimit();
  diag::InstallStackCapture();
  asio::io_context io(1);
  // Declared after the loop, so it is gone first; stopped here so that no blocking job still running
  // can hand its completion to the loop once the loop is destroyed.
  runtime::OffLoopWorker blocking;
  tasks::StartTask(io.get_executor(), Serve(io, blocking, s, std::move(guestAddress), level), "service",
                     tasks::TaskOwner::Service(MainLog()));
  io.run();
  blocking.Stop();
  return 0;
}

}  // namespace ondavel::app
