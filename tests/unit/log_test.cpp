/*
 * Checks log output in two stages. The first tests call the formatting functions directly with
 * fixed times and values and compare exact bytes. The later ones write through named loggers and
 * read the result back with a LogCapture, waiting for the last expected line before they count or
 * compare. A logger outlives the test that first asked for it and keeps its level, so the tests
 * use a module name of their own. The death test at the end runs in a child process because its
 * call exits.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/line_format.hpp"
#include "log/logger.hpp"
#include "log_capture.hpp"

namespace ondavel::log {
namespace {

using testing::LogCapture;

// Sets TZ for one scope and puts the earlier value back at its end. TZ belongs to the whole
// process, so no other thread should format local times meanwhile.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Copied into a string before setenv runs, since setenv may invalidate the text getenv points
    // to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; without it a later local time conversion may still
    // use the old zone.
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) unsetenv("TZ"); else setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

TEST(LogTime, LayoutWithMillisecondsAndZone) {
  // 2006-01-02T15:04:05.123 UTC
  const timespec t{1136214245, 123456789};
  // POSIX zone strings count the offset westwards, so the sign flips in the output: "XST-5:30"
  // lies east of UTC, and 15:04 becomes 20:34 with +0530, while "YST7" turns it into 08:04 with
  // -0700. A zero offset is written as Z.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2006-01-02T15:04:05.123Z"},
      {"XST-5:30", "2006-01-02T20:34:05.123+0530"},
      {"YST7", "2006-01-02T08:04:05.123-0700"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    std::string out;
    AppendTime(out, t);
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

TEST(LogLine, ElementsAndFields) {
  // 5000000 ns is 5 ms and must show as .005, with its leading zeros.
  const timespec t{1136214245, 5000000};
  ZoneGuard zone("UTC0");
  // Elements are joined by single tabs. An empty caller or an empty field list drops its element
  // together with the tab, while an empty Ints field still prints as []. A level outside the enum
  // shows its number, in the same red as Error.
  struct Case {
    Level level;
    const char* caller;
    const char* message;
    std::vector<Field> fields;
    const char* want;
  } cases[] = {  // field values as the service logs them; only the line format is checked
      {Level::Info, "forward/tcp.cpp:87", "start accepting request", {},
       "2006-01-02T15:04:05.005Z\t\x1b[34mINFO\x1b[0m\tmod\tforward/tcp.cpp:87\tstart accepting request\n"},
      {Level::Debug, "a/b.cpp:1", "m", {String("addr", "[::]:49199")},
       "2006-01-02T15:04:05.005Z\t\x1b[35mDEBUG\x1b[0m\tmod\ta/b.cpp:1\tm\t{\"addr\": \"[::]:49199\"}\n"},
      {Level::Error, "a/b.cpp:2", "fail to dial target",
       {String("port", "49199"), String("target", "127.0.0.1:80"), Err("connection refused")},
       "2006-01-02T15:04:05.005Z\t\x1b[31mERROR\x1b[0m\tmod\ta/b.cpp:2\tfail to dial target\t"
       "{\"port\": \"49199\", \"target\": \"127.0.0.1:80\", \"error\": \"connection refused\"}\n"},
      {Level::Info, "a/b.cpp:3", "qemu hostfwd port info", {Ints("tcp", {22, 80}), Ints("udp", {})},
       "2006-01-02T15:04:05.005Z\t\x1b[34mINFO\x1b[0m\tmod\ta/b.cpp:3\tqemu hostfwd port info\t"
       "{\"tcp\": [22, 80], \"udp\": []}\n"},
      {Level::Warn, "", "no caller", {},
       "2006-01-02T15:04:05.005Z\t\x1b[33mWARN\x1b[0m\tmod\tno caller\n"},
      {static_cast<Level>(9), "a/b.cpp:4", "odd", {},
       "2006-01-02T15:04:05.005Z\t\x1b[31mLEVEL(9)\x1b[0m\tmod\ta/b.cpp:4\todd\n"},
      {Level::Fatal, "a/b.cpp:5", "f", {PacketFlow("127.0.0.1:49199", "10.0.0.1:53")},
       "2006-01-02T15:04:05.005Z\t\x1b[31mFATAL\x1b[0m\tmod\ta/b.cpp:5\tf\t{\"Flow\": \"127.0.0.1:49199->10.0.0.1:53\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(Entry{t, c.level, "mod", c.caller, c.message, c.fields}), c.want) << c.message;
  }
}

TEST(LogLine, JsonEscaping) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"{\"network\":\"tcp\"}", R"("{\"network\":\"tcp\"}")"},
      {"a\\b", R"("a\\b")"},
      {"line\r\nnext\ttab", R"("line\r\nnext\ttab")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate is not valid UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogLine, CallerShowsLastDirectoryAndFile) {
  EXPECT_EQ(CallerText("/work/main/src/forward/tcp.cpp", 87), "forward/tcp.cpp:87");
  // With no directory in the path, the file name stands alone.
  EXPECT_EQ(CallerText("main.cpp", 3), "main.cpp:3");
}

TEST(Loggers, WriteTheCallingLineAndFilterByLevel) {
  LogCapture capture;
  Logger& logger = GetLogger("test-filter", Level::Info);
  logger.Debug("hidden");
  // The logger call must stay on the line directly below this one; anything put between them makes
  // the expected caller wrong.
  const unsigned line = __LINE__ + 1;
  logger.Info("shown", {String("k", "v")});
  logger.Error("also shown");
  // Lines arrive in order, so once the last one is here the earlier ones are too, and a "hidden"
  // line that slipped through would make the count three.
  auto shown = capture.WaitForMessage("also shown");
  ASSERT_TRUE(shown);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "shown");
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].module, "test-filter");
  EXPECT_EQ(lines[0].caller, "unit/log_test.cpp:" + std::to_string(line));
  EXPECT_EQ(lines[0].Field("k"), "v");
  EXPECT_EQ(lines[1].level, "ERROR");
  EXPECT_TRUE(lines[1].fields.empty());
  EXPECT_EQ(lines[1].raw.back(), 'n') << "no trailing TAB without fields";
}

// What reaches the output (a pipe here, as under a service manager) for a line at each level, as
// the module's level is set lower and higher: the lines at or above it, each with its name and colour.
TEST(Loggers, WriteEachLevelAtOrAboveTheSetOneInItsColour) {
  const std::string debug = "\x1b[35mDEBUG\x1b[0m", info = "\x1b[34mINFO\x1b[0m", warn = "\x1b[33mWARN\x1b[0m",
                    error = "\x1b[31mERROR\x1b[0m", dpanic = "\x1b[31mDPANIC\x1b[0m", panic = "\x1b[31mPANIC\x1b[0m",
                    above = "\x1b[31mLEVEL(6)\x1b[0m", below = "\x1b[31mLEVEL(-2)\x1b[0m";
  // In rising order, with one value below and one above the named levels. Fatal is not among them;
  // the death test covers its line.
  const Level written[] = {static_cast<Level>(-2), Level::Debug, Level::Info,  Level::Warn,
                           Level::Error,           Level::DPanic, Level::Panic, static_cast<Level>(6)};
  const struct {
    Level set;
    std::vector<std::string> shown;
  } rounds[] = {
      {Level::Error, {error, dpanic, panic, above}},
      {Level::Warn, {warn, error, dpanic, panic, above}},
      {Level::Info, {info, warn, error, dpanic, panic, above}},
      {Level::Debug, {debug, info, warn, error, dpanic, panic, above}},
      {static_cast<Level>(-2), {below, debug, info, warn, error, dpanic, panic, above}},
  };
  LogCapture capture;
  Logger& logger = GetLogger("test-levels", Level::Info);
  std::vector<std::pair<std::string, std::string>> want;  // level element, message
  for (const auto& r : rounds) {
    SetLevel("test-levels", r.set);
    // Carries the level's number, so that a line can be traced to its round.
    const std::string message = "set to " + std::to_string(static_cast<int>(r.set));
    for (Level level : written) logger.Log(level, message, {});
    // Appended in the order the lines are written, which the final comparison relies on.
    for (const auto& look : r.shown) want.emplace_back(look, message);
  }
  // The end marker below is logged at Error, so it still passes at this level.
  SetLevel("test-levels", Level::Error);
  logger.Error("done");
  ASSERT_TRUE(capture.WaitForMessage("done"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : capture.Lines()) {
    if (l.message == "done") break;
    std::vector<std::string> elements;
    // Splits at tabs. The last element has no tab after it: find gives npos, substr then runs to
    // the end of the line, and the condition ends the loop. "a\tb" gives "a" with tab at 1, then
    // "b" from 2.
    for (std::size_t start = 0, tab = 0; tab != std::string::npos; start = tab + 1) {
      tab = l.raw.find('\t', start);
      elements.push_back(l.raw.substr(start, tab - start));
    }
    ASSERT_EQ(elements.size(), 5u) << l.raw;  // time, level, module, caller, message: no fields
    EXPECT_FALSE(elements[0].empty());
    EXPECT_EQ(elements[2], "test-levels");
    EXPECT_TRUE(elements[3].starts_with("unit/log_test.cpp:")) << elements[3];
    got.emplace_back(elements[1], elements[4]);
  }
  // Comparing whole sequences catches a missing, extra or reordered line as well as a wrong
  // colour.
  EXPECT_EQ(got, want);
}

TEST(Loggers, FirstLevelWinsAndSetLevelChangesEveryHolder) {
  Logger& first = GetLogger("test-first", Level::Error);
  Logger& second = GetLogger("test-first", Level::Debug);
  EXPECT_EQ(&first, &second);
  // The Debug passed in the second call was ignored: the logger still stands at Error, so Info is
  // off.
  EXPECT_FALSE(second.Enabled(Level::Info));
  SetLevel("test-first", Level::Debug);
  EXPECT_TRUE(first.Enabled(Level::Debug));
}

// Had SetLevel created the logger at Error, that first level would win and the Debug asked for
// afterwards would have no effect.
TEST(Loggers, SetLevelOnUnknownModuleCreatesNothing) {
  SetLevel("test-unknown", Level::Error);
  Logger& logger = GetLogger("test-unknown", Level::Debug);
  EXPECT_TRUE(logger.Enabled(Level::Debug));
}

TEST(Loggers, ConcurrentLinesNeverInterleave) {
  LogCapture capture;
  Logger& logger = GetLogger("test-concurrent");
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it; the rest can go by
    // reference, since the threads are joined before those objects end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Info("line", {String("who", std::to_string(t)), String("p", payload)});
    });
  }
  for (auto& th : threads) th.join();
  int seen = 0;
  // The predicate keeps the count itself and turns true at the 800th line, 4 threads times 200.
  ASSERT_TRUE(capture.WaitForLine([&](const auto&) { return ++seen == 800; }));
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 800u);
  // A line torn by another thread would lose its message or part of its 3000 byte payload.
  for (const auto& l : lines) {
    ASSERT_EQ(l.message, "line") << l.raw.substr(0, 200);
    ASSERT_EQ(l.Field("p"), payload);
  }
}

TEST(LoggersDeathTest, FatalWritesItsLineThenExitsWithOne) {
  // The statement runs in a child process, whose exit code and stderr are checked. The log must
  // therefore go to stderr, or the pattern would find nothing to match.
  EXPECT_EXIT(
      {
        SetOutputFd(STDERR_FILENO);
        GetLogger("test-fatal").Fatal("failed to create tcp forwarder", {Err("address already in use")});
      },
      ::testing::ExitedWithCode(1), "FATAL.*test-fatal.*failed to create tcp forwarder.*address already in use");
}

}  // namespace
}  // namespace ondavel::log
