/*
 * Collects the stacks of all threads by signalling them in turn and having each walk its own
 * stack. ThreadStacks names a target in the one shared slot, sends the signal and polls until the
 * handler reports or time runs out, then turns the frames into text. Symbol lookup, which
 * allocates, stays out of the handler.
 */
#include "diag/thread_stacks.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ondavel::diag {

namespace {

constexpr int kMaxFrames = 64;

// One capture at a time: the requesting thread fills in the target, the target's handler the frames.
struct CaptureSlot {
  std::atomic<pid_t> target{0};
  std::atomic<bool> done{false};
  void* frames[kMaxFrames];
  int count = 0;
};
CaptureSlot slot;
std::mutex captureMu;
std::atomic<bool> installed{false};

int CaptureSignal() { return SIGRTMIN + 3; }

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void OnCaptureSignal(int) {
  // The handler can land between a failed call and that code's look at errno, so errno is put
  // back.
  int saved = errno;
  if (slot.target.load() == Tid()) {
    slot.count = backtrace(slot.frames, kMaxFrames);
    // Set last: whoever sees it true also sees the finished frames and count.
    slot.done.store(true);
  }
  errno = saved;
}

std::string Demangled(const char* symbol) {
  // backtrace_symbols: "binary(mangled+0x12) [0xaddr]"
  std::string s = symbol;
  auto open = s.find('(');
  // Searching from the parenthesis skips a plus sign in the binary's path.
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a name, "bin(+0x12) [0x1]", has the plus right after the parenthesis and stays
  // as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return s;
  // "bin(_Z3foov+0x12) [0x1]" becomes "bin(foo()+0x12) [0x1]".
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

void AppendFrames(std::string& out, void* const* frames, int count) {
  // The strings lie in the same allocation as the array, so one free releases them all.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  for (int i = 0; i < count; ++i) {
    out.append("    #").append(std::to_string(i)).append(" ");
    out.append(symbols ? Demangled(symbols.get()[i]) : "?").append("\n");
  }
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(dir);
  }
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

}  // namespace

void InstallStackCapture() {
  if (installed.exchange(true)) return;
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder now, so the handler never has to
  struct sigaction sa {};
  sa.sa_handler = OnCaptureSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(CaptureSignal(), &sa, nullptr);
}

std::string ThreadStacks() {
  InstallStackCapture();
  // Held for the whole walk because there is a single slot; five silent threads keep it for about
  // a second.
  std::lock_guard lock(captureMu);
  std::string out;
  const pid_t self = Tid();
  for (pid_t tid : Threads()) {
    out.append("thread ").append(std::to_string(tid)).append(" [").append(ThreadName(tid)).append("]");
    if (tid == self) {
      void* frames[kMaxFrames];
      int n = backtrace(frames, kMaxFrames);
      out.append(" (writing this dump)\n");
      AppendFrames(out, frames, n);
      continue;
    }
    slot.done.store(false);
    slot.count = 0;
    // Published after the resets, or a quick answer could be wiped by them.
    slot.target.store(tid);
    bool answered = false;
    // Fails when the thread has exited since it was listed; it is then reported at once, without
    // the wait.
    if (syscall(SYS_tgkill, getpid(), tid, CaptureSignal()) == 0) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (!(answered = slot.done.load()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    // With 0 here, a signal handled late matches no thread id and writes nothing.
    slot.target.store(0);
    out.append("\n");
    if (answered) AppendFrames(out, slot.frames, slot.count);
    else out.append("    (no answer)\n");
  }
  return out;
}

}  // namespace ondavel::diag
