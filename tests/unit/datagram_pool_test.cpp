/*
 * Checks that a datagram pool hands out no more buffers than its limit and takes them back for
 * reuse. A buffer counts as out from Take until it is released, assigned over or destroyed, and
 * Take beyond the limit gives an empty buffer. The buffers keep their memory usable even after the
 * caller's pool handle is gone.
 */
#include "forward/datagram_pool.hpp"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace ondavel::forward {
namespace {

TEST(DatagramPool, LimitsBuffersOutAndReusesReturnedOnes) {
  auto pool = DatagramPool::Create(3);
  std::vector<DatagramBuffer> held;
  std::set<std::byte*> memory;
  for (int i = 0; i < 3; ++i) {
    held.push_back(pool->Take());
    ASSERT_TRUE(held.back());
    memory.insert(held.back().data());
    EXPECT_EQ(held.back().Whole().size(), UDPBufSize);
  }
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_FALSE(pool->Available());
  EXPECT_FALSE(pool->Take()) << "a fourth buffer beyond the limit";

  // A returned buffer is handed out again instead of new memory.
  std::byte* returned = held[1].data();
  held[1].Release();
  EXPECT_FALSE(held[1]);
  EXPECT_EQ(pool->Out(), 2u);
  DatagramBuffer again = pool->Take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.data(), returned);

  // Assigning over a held buffer gives the old one back.
  held[0] = std::move(again);
  // The second Take raised the count from 2 to 3; the buffer dropped from held[0] brings it to 2
  // again.
  EXPECT_EQ(pool->Out(), 2u);
  held.clear();
  EXPECT_EQ(pool->Out(), 0u);
  for (int i = 0; i < 3; ++i) {
    held.push_back(pool->Take());
    EXPECT_TRUE(memory.contains(held.back().data()));
  }
}

TEST(DatagramPool, BuffersOutliveTheirPoolHandle) {
  DatagramBuffer buf;
  {
    auto pool = DatagramPool::Create(1);
    buf = pool->Take();
  }
  ASSERT_TRUE(buf);
  buf.data()[UDPBufSize - 1] = std::byte{7};
  buf.Release();
  EXPECT_FALSE(buf);
}

}  // namespace
}  // namespace ondavel::forward
