// The shapes of co_return and co_await that the code relies on, checked on the compiler at hand:
// every object a coroutine makes is destroyed exactly once and arrives intact. Under ASan a
// double destruction of the strings also aborts. The two shapes the code avoids (see
// src/runtime/coroutine_rules.hpp) are not built here: they are what these checks would catch.
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/error.hpp"

namespace ondavel {
namespace {

// Counts its lives; its heap text makes a second destruction visible to ASan too.
struct Counted {
  static inline int made = 0;
  static inline int ended = 0;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++made; }
  Counted(const Counted& o) : text(o.text) { ++made; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++made; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { ++ended; }
};

struct Aggregate {
  Counted first;
  std::string second;
};

const std::string kLong = "a text long enough to live on the heap, not in the string itself";

asio::awaitable<std::expected<int, Counted>> unexpectedOfBraced() {
  co_return std::unexpected(Counted{kLong});
}
asio::awaitable<Aggregate> bracedAggregate() { co_return Aggregate{Counted{kLong}, kLong}; }
asio::awaitable<std::optional<Aggregate>> namedOptional() {
  std::optional<Aggregate> result(Aggregate{Counted{kLong}, kLong});
  co_return result;
}
asio::awaitable<runtime::Result<int>> errorOfBraced() { co_return std::unexpected(runtime::Error{kLong}); }
asio::awaitable<runtime::MaybeError> maybeErrorOfBraced() { co_return runtime::Error{kLong}; }
asio::awaitable<std::size_t> takesVector(std::vector<std::string> v) { co_return v.size() + v.front().size(); }
asio::awaitable<std::size_t> takesCounted(Counted c) { co_return c.text.size(); }

template <class F>
auto runCoroutine(F f) {
  asio::io_context io;
  std::optional<decltype(f().await_resume())> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::detached);
  io.run();
  return std::move(*out);
}

class CoroutineRules : public ::testing::Test {
 protected:
  void SetUp() override { Counted::made = Counted::ended = 0; }
  void expectEachDestroyedOnce() { EXPECT_EQ(Counted::made, Counted::ended) << "made " << Counted::made; }
};

TEST_F(CoroutineRules, CoReturnOfTemporariesConvertedToTheResultDestroysEachOnce) {
  {
    auto got = runCoroutine(unexpectedOfBraced);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, kLong);
    auto agg = runCoroutine(bracedAggregate);
    EXPECT_EQ(agg.first.text, kLong);
    EXPECT_EQ(agg.second, kLong);
    auto named = runCoroutine(namedOptional);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->first.text, kLong);
  }
  expectEachDestroyedOnce();
  auto err = runCoroutine(errorOfBraced);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text, kLong);
  auto maybe = runCoroutine(maybeErrorOfBraced);
  ASSERT_TRUE(maybe);
  EXPECT_EQ(maybe->text, kLong);
}

// Arguments made before the co_await, as the code does: the shape that stays within the rules.
TEST_F(CoroutineRules, AwaitedCallsWithNamedArgumentsDestroyEachOnce) {
  {
    auto sized = runCoroutine([]() -> asio::awaitable<std::size_t> {
      std::vector<std::string> args{kLong, kLong};
      Counted c(kLong);
      co_return co_await takesVector(std::move(args)) + co_await takesCounted(std::move(c));
    });
    EXPECT_EQ(sized, 2 + 2 * kLong.size());
  }
  expectEachDestroyedOnce();
}

}  // namespace
}  // namespace ondavel
