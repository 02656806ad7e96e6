/*
 * Empties the list of descriptor records that Asio's epoll reactor keeps for reuse. The list and
 * its lock are private members, reached through member pointers that the ExposeMember
 * instantiations make available. FreeClosedSocketRecordsSoon defers the work to the loop by way of
 * an expired timer. Where Asio's internals are not known, the freeing step is empty but the
 * caller's callback still runs.
 */
#include "net/socket_records.hpp"

#include <memory>
#include <utility>

#include <asio/steady_timer.hpp>

#include "net/asio_internals.hpp"
#include "net/asio_private.hpp"

#if ONDAVEL_ASIO_INTERNALS_KNOWN
#include <asio/detail/conditionally_enabled_mutex.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/object_pool.hpp>
#endif

namespace ondavel::net {

#if ONDAVEL_ASIO_INTERNALS_KNOWN
namespace detail {

using RecordPool = asio::detail::object_pool<asio::detail::epoll_reactor::descriptor_state>;

// The reactor's pool of records, its lock, and the pool's list of records kept for reuse.
struct Records {
  using type = RecordPool asio::detail::epoll_reactor::*;
  friend type MemberOf(Records);
};
struct RecordsLock {
  using type = asio::detail::conditionally_enabled_mutex asio::detail::epoll_reactor::*;
  friend type MemberOf(RecordsLock);
};
struct KeptRecords {
  using type = asio::detail::epoll_reactor::descriptor_state* RecordPool::*;
  friend type MemberOf(KeptRecords);
};
// C++ does not apply access checks to the arguments of an explicit instantiation, which is why
// private members can be named here and nowhere else.
template struct ExposeMember<Records, &asio::detail::epoll_reactor::registered_descriptors_>;
template struct ExposeMember<RecordsLock, &asio::detail::epoll_reactor::registered_descriptors_mutex_>;
template struct ExposeMember<KeptRecords, &RecordPool::free_list_>;

}  // namespace detail

namespace {

using asio::detail::epoll_reactor;
using State = epoll_reactor::descriptor_state;

void freeClosedSocketRecords(asio::execution_context& ctx) {
  auto& reactor = asio::use_service<epoll_reactor>(ctx);
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(reactor.*MemberOf(detail::RecordsLock{}));
  // A reference to the pool's own list head, not a copy: the loop leaves it null, so the pool does
  // not hand out a destroyed record. The lock is held throughout.
  State*& free = (reactor.*MemberOf(detail::Records{})).*MemberOf(detail::KeptRecords{});
  while (free) {
    // The link is stored in the record itself, so it must be read before the record is destroyed.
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
  // The handler holds the timer, since destroying it on return from this function would cancel the
  // wait. On a cancelled wait neither the freeing nor `then` happens.
  timer->async_wait([timer, then = std::move(then)](const asio::error_code& err) {
    if (err) return;
    freeClosedSocketRecords(asio::query(timer->get_executor(), asio::execution::context));
    if (then) then();
  });
}

}  // namespace ondavel::net
