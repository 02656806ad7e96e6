/*
 * Exercises the runtime stack dump through what it leaves behind: a log line, a file, and the byte
 * count returned by the capture. The dump tests start a LogCapture before dumping, then wait for
 * the success or failure message. On success, the line's "log path" field leads to the file, which
 * is read back and searched for its sections.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "diag/stack_dump.hpp"
#include "log_capture.hpp"
#include "runtime/live_task.hpp"

namespace ondavel::diag {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/ondavel-dump-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so the template has to be a writable array.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(StackDump, NamesLiveTasksCountersAndThreads) {
  TempDir dir;
  testing::LogCapture capture;
  runtime::LiveTask relay("tcp connection", "127.0.0.1:5555 -> 127.0.0.1:80");
  relay.Waiting("relaying");
  DumpRuntimeStack(log::GetLogger("test-dump"), dir.path);
  auto done = capture.WaitForMessage("runtime stack dump has created");
  ASSERT_TRUE(done);
  std::string path = done->Field("log path");
  EXPECT_EQ(fs::path(path).parent_path(), dir.path);
  // rfind with position 0 can match only at the start, making this a prefix check.
  EXPECT_EQ(fs::path(path).filename().string().rfind("ondavel-", 0), 0u);
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("live tcp relays: "), std::string::npos);
  EXPECT_NE(text.find("dropped datagrams: "), std::string::npos);
  EXPECT_NE(text.find("tcp connection [127.0.0.1:5555 -> 127.0.0.1:80] waiting on relaying"), std::string::npos) << text;
  // On Linux the main thread's id equals the process id.
  EXPECT_NE(text.find("thread " + std::to_string(getpid())), std::string::npos);
  EXPECT_NE(text.find("#0"), std::string::npos) << "native frames listed";
  // umask can be read only by setting it, so it is zeroed and put back at once. With a mask of 022
  // the expected mode is 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0666 & ~mask)) << "created with 0666 before the umask";
}

TEST(StackDump, PlantedSymlinkIsNotFollowed) {
  TempDir dir;
  testing::LogCapture capture;
  fs::path victim = dir.path / "victim";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // dump runs.
  std::ofstream(victim) << "keep me";
  // Plant links at this second's path and the next one's, so the dump meets one whatever the clock does.
  for (int ahead = 0; ahead <= 1; ++ahead) fs::create_symlink(victim, DumpPath(dir.path, std::time(nullptr) + ahead));
  DumpRuntimeStack(log::GetLogger("test-dump"), dir.path);
  auto failed = capture.WaitForMessage("failed to create log file");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->Field("error").empty());
  EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST(StackDump, UnwritableDirectoryIsLogged) {
  testing::LogCapture capture;
  // procfs lets nobody create files here, root included.
  DumpRuntimeStack(log::GetLogger("test-dump"), "/proc/self");
  auto failed = capture.WaitForMessage("failed to create log file");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, "ERROR");
}

TEST(StackDump, CaptureReportsAFullBufferSoTheCallerCanGrowIt) {
  char small[64];
  // A count equal to the buffer's size means full; a smaller one means everything fitted.
  EXPECT_EQ(CaptureRuntimeStacks(small), sizeof small);
  std::vector<char> big(1 << 20);
  EXPECT_LT(CaptureRuntimeStacks(big), big.size());
}

}  // namespace
}  // namespace ondavel::diag
