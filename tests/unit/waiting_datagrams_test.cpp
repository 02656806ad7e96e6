#include "forward/waiting_datagrams.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ondavel::forward {
namespace {

std::vector<std::string> Contents(const WaitingDatagrams& q) {
  std::vector<std::string> out;
  for (asio::const_buffer d : q) out.emplace_back(static_cast<const char*>(d.data()), d.size());
  return out;
}

// Each datagram costs its bytes and its length; the queue takes datagrams until either bound is
// reached, keeps them in order, and never holds more memory than its bound.
TEST(WaitingDatagrams, BoundedByHeldBytesAndCountWhateverTheSize) {
  constexpr std::size_t kLen = WaitingDatagrams::kLengthBytes;
  struct Case {
    const char* what;
    std::size_t maxBytes, maxCount, size;
    std::size_t kept;
  } cases[] = {
      {"empty datagrams fill the bytes with their lengths", 10 * kLen, 100, 0, 10},
      {"1-byte datagrams", 10 * (kLen + 1), 100, 1, 10},
      {"empty datagrams stop at the count", 1024, 7, 0, 7},
      {"large datagrams", 3000, 100, 1000, 2},
      {"the first always fits", 100, 100, 500, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WaitingDatagrams q(c.maxBytes, c.maxCount);
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < 50; ++i) {
      std::string d(c.size, static_cast<char>('a' + i % 26));
      if (q.Add(asio::buffer(d))) sent.push_back(d);
    }
    EXPECT_EQ(sent.size(), c.kept);
    EXPECT_EQ(q.Count(), c.kept);
    EXPECT_EQ(Contents(q), sent);
    EXPECT_LE(q.Bytes(), std::max(c.maxBytes, c.size + kLen));
  }
}

}  // namespace
}  // namespace ondavel::forward
