#include "forward/datagram_batch.hpp"

#include <gtest/gtest.h>

namespace ondavel::forward {
namespace {

// A batch keeps the buffers it holds from round to round, takes more only while the pool has more
// than `keep` left, and aims each message, cleared, at its own whole buffer.
TEST(DatagramBatch, FillsFromThePoolAndAimsEachMessageAtItsBuffer) {
  auto pool = DatagramPool::Create(4);
  DatagramBatch<3> batch;
  EXPECT_EQ(batch.Fill(*pool, 3, 2), 2u) << "two of the four kept back";
  EXPECT_EQ(pool->Out(), 2u);
  std::byte* const first = batch.buffers[0].data();
  EXPECT_EQ(batch.Fill(*pool, 3), 3u);
  EXPECT_EQ(pool->Out(), 3u) << "the two held are used again, one more is taken";
  EXPECT_EQ(batch.buffers[0].data(), first);
  EXPECT_EQ(batch.Fill(*pool, 1), 1u);
  EXPECT_EQ(pool->Out(), 3u);

  // What an earlier round left in the message is gone.
  batch.msgs[1].msg_len = 7;
  batch.msgs[1].msg_hdr.msg_flags = MSG_TRUNC;
  batch.msgs[1].msg_hdr.msg_namelen = 16;
  msghdr& header = batch.Aim(1);
  EXPECT_EQ(&header, &batch.msgs[1].msg_hdr);
  EXPECT_EQ(header.msg_iov, &batch.iov[1]);
  EXPECT_EQ(header.msg_iovlen, 1u);
  EXPECT_EQ(batch.iov[1].iov_base, batch.buffers[1].data());
  EXPECT_EQ(batch.iov[1].iov_len, UDPBufSize);
  EXPECT_EQ(batch.msgs[1].msg_len, 0u);
  EXPECT_EQ(header.msg_flags, 0);
  EXPECT_EQ(header.msg_namelen, 0u);
  EXPECT_EQ(header.msg_name, nullptr);
}

}  // namespace
}  // namespace ondavel::forward
