// How a relay's or a flow's end is named in its record, from what the relay saw.
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "access_log/ending.hpp"

namespace ondavel::access_log {
namespace {

runtime::MaybeError sys(int code) { return runtime::ErrnoError(code); }

TEST(RelayEnding, FromTheTrace) {
  struct Case {
    const char* name;
    relay::Trace trace;
    Ending want;
  };
  // Both end flags take the one value, so in each case the side whose direction finished first is
  // also the side that ended first.
  auto trace = [](bool c2Sent, bool c2First, runtime::MaybeError up, runtime::MaybeError down) {
    relay::Trace t;
    t.c2Sent = c2Sent;
    t.c2DirectionFirst = c2First;
    t.c2EndedFirst = c2First;
    t.c1ToC2Err = std::move(up);
    t.c2ToC1Err = std::move(down);
    return t;
  };
  // Without errors the end flags decide: c2 not first gives ClientClosed whether or not it sent,
  // c2 first gives GuestClosed if it sent and Refused if it did not. A reset, a broken pipe or a
  // timeout outranks the flags, and the ECANCELED or EBADF of the other direction is passed over:
  // EBADF up with ECONNRESET down still comes out as Reset.
  const std::vector<Case> cases{
      {"client ended its input first", trace(true, false, {}, {}), Ending::ClientClosed},
      {"client ended before any answer", trace(false, false, {}, {}), Ending::ClientClosed},
      {"guest closed after answering", trace(true, true, {}, {}), Ending::GuestClosed},
      {"guest closed without a byte", trace(false, true, {}, {}), Ending::Refused},
      {"client reset", trace(true, false, sys(ECONNRESET), sys(ECANCELED)), Ending::Reset},
      {"guest reset", trace(true, true, sys(EBADF), sys(ECONNRESET)), Ending::Reset},
      {"write to a gone peer", trace(true, true, sys(EPIPE), {}), Ending::Reset},
      {"keep-alive gave up", trace(true, false, sys(ETIMEDOUT), sys(ECANCELED)), Ending::Timeout},
      // told apart by the code, whichever library reported it, never by the words
      {"reset from a socket operation", trace(true, false, runtime::ErrorFrom(asio::error::connection_reset), {}),
       Ending::Reset},
      {"reset in the standard category",
       trace(true, false, runtime::ErrorFrom(std::error_code(ECONNRESET, std::system_category())), {}), Ending::Reset},
      {"the words of a reset without its code",
       trace(true, false, runtime::Error{runtime::ErrnoError(ECONNRESET).text}, {}), Ending::ClientClosed},
  };
  // Comparing the texts lets a mismatch print words, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(EndingText(RelayEnding(c.trace)), EndingText(c.want)) << c.name;
}

TEST(FlowEnding, FromTheFailure) {
  // operation_aborted alone does not settle the ending: with the flag it is Timeout, without it
  // the same code is ClosedByService.
  EXPECT_EQ(FlowEnding(asio::error::operation_aborted, true), Ending::Timeout);
  EXPECT_EQ(FlowEnding(asio::error::connection_refused, false), Ending::Refused);
  EXPECT_EQ(FlowEnding(asio::error::operation_aborted, false), Ending::ClosedByService);
  EXPECT_EQ(FlowEnding(asio::error::bad_descriptor, false), Ending::ClosedByService);
  EXPECT_EQ(FlowEnding(asio::error::connection_reset, false), Ending::Reset);
}

TEST(RelayRecord, CarriesBytesEachWay) {
  relay::Trace t;
  t.c1ToC2 = 1 << 20;
  t.c2ToC1 = 7;
  t.c2Sent = true;
  // The trace sets no error and no end flag, so ClientClosed is wanted; the unequal counts,
  // 1048576 and 7, would show the two directions swapped.
  const auto r = RelayRecord("192.0.2.2:4000", 22, "127.0.0.1:22", t, std::chrono::steady_clock::now());
  EXPECT_EQ(r.toGuest, 1u << 20);
  EXPECT_EQ(r.toClient, 7u);
  EXPECT_EQ(r.guestPort, 22);
  EXPECT_EQ(r.how, Ending::ClientClosed);
}

}  // namespace
}  // namespace ondavel::access_log
