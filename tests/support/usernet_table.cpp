/*
 * Opens a monitor session on an io_context of its own, asks once and disconnects, with a failed
 * connect or query turned into a placeholder text.
 */
#include "usernet_table.hpp"

#include <asio/io_context.hpp>

#include "async_run.hpp"
#include "qemu/qmp.hpp"

namespace ondavel::testing {

std::string UsernetTable() {
  asio::io_context io;
  auto qmp = *qemu::NewSocketQmp(io.get_executor(), "tcp", "127.0.0.1:49200");
  if (Await(io, qmp->Connect())) return "(no monitor)";
  auto table = Await(io, qmp->Execute("info", {"usernet"}));
  Await(io, qmp->Disconnect());
  return table.value_or("(no table)");
}

}  // namespace ondavel::testing
