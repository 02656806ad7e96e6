/*
 * Sets the drained mark through the socket's reactor slot; where Asio's internals are not known
 * both calls do nothing, as the wait then uses async_wait.
 */
#include "net/datagram_wait.hpp"

namespace ondavel::net {

#if ONDAVEL_ASIO_INTERNALS_KNOWN
void MarkDrained(asio::ip::udp::socket& socket) { detail::MarkSlotEmpty(detail::SlotOf(socket)); }

void MarkDrainedAfterShortRead(asio::ip::udp::socket& socket) {
  const detail::ReactorSlot slot = detail::SlotOf(socket);
  if (!detail::SlotSawFailure(slot)) detail::MarkSlotEmpty(slot);
}
#else
void MarkDrained(asio::ip::udp::socket&) {}
void MarkDrainedAfterShortRead(asio::ip::udp::socket&) {}
#endif

}  // namespace ondavel::net
