#include "net/socket_records.hpp"

#include <memory>
#include <utility>

#include <asio/steady_timer.hpp>

#include "net/asio_internals.hpp"

#if ONDAVEL_ASIO_INTERNALS_KNOWN
#include <asio/detail/conditionally_enabled_mutex.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/object_pool.hpp>
#endif

namespace ondavel::net {

#if ONDAVEL_ASIO_INTERNALS_KNOWN
namespace {

using asio::detail::epoll_reactor;
using State = epoll_reactor::descriptor_state;
using Pool = asio::detail::object_pool<State>;

// Private members of the reactor and of its pool of records; explicit instantiation may name them.
using RecordsMember = Pool epoll_reactor::*;
using RecordsMutexMember = asio::detail::conditionally_enabled_mutex epoll_reactor::*;
using FreeListMember = State* Pool::*;
RecordsMember recordsMember();
RecordsMutexMember recordsMutexMember();
FreeListMember freeListMember();
template <RecordsMember M>
struct ExposeRecords {
  friend RecordsMember recordsMember() { return M; }
};
template <RecordsMutexMember M>
struct ExposeRecordsMutex {
  friend RecordsMutexMember recordsMutexMember() { return M; }
};
template <FreeListMember M>
struct ExposeFreeList {
  friend FreeListMember freeListMember() { return M; }
};
template struct ExposeRecords<&epoll_reactor::registered_descriptors_>;
template struct ExposeRecordsMutex<&epoll_reactor::registered_descriptors_mutex_>;
template struct ExposeFreeList<&Pool::free_list_>;

void freeClosedSocketRecords(asio::execution_context& ctx) {
  auto& reactor = asio::use_service<epoll_reactor>(ctx);
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(reactor.*recordsMutexMember());
  State*& free = (reactor.*recordsMember()).*freeListMember();
  while (free) {
    State* next = asio::detail::object_pool_access::next(free);
    asio::detail::object_pool_access::destroy(free);
    free = next;
  }
}

}  // namespace
#else
namespace {
void freeClosedSocketRecords(asio::execution_context&) {}
}  // namespace
#endif

void FreeClosedSocketRecordsSoon(const asio::any_io_executor& ex, std::function<void()> then) {
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::min());
  timer->async_wait([timer, then = std::move(then)](const asio::error_code& err) {
    if (err) return;
    freeClosedSocketRecords(asio::query(timer->get_executor(), asio::execution::context));
    if (then) then();
  });
}

}  // namespace ondavel::net
