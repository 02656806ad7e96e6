/*
 * Keeps the process-wide registry of loggers and writes their lines to one shared descriptor. A
 * logger and the registry hold the same level cell, so SetLevel takes effect in Log without Log
 * taking the registry lock. The output has a lock of its own, and a line is fully formatted before
 * that lock is taken.
 */
#include "log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "log/line_format.hpp"
#include "runtime/write_all.hpp"

namespace ondavel::log {

namespace {

struct Output {
  std::mutex mu;
  int fd = STDOUT_FILENO;
};

Output& TheOutput() {
  static Output* out = new Output;  // never destroyed: tasks may log during static teardown
  return *out;
}

// One write per line under the lock, so lines of concurrent tasks never interleave.
void WriteLine(const std::string& line) {
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  runtime::WriteAll(out.fd, line.data(), line.size());  // write errors on the log are ignored
}

// GetLogger fills both maps under mu and nothing removes entries, so the Logger references it
// hands out stay valid.
struct LoggerManager {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>> loggers;
  std::map<std::string, std::shared_ptr<AtomicLevel>> levels;
};

LoggerManager& Manager() {
  static LoggerManager* manager = new LoggerManager;
  return *manager;
}

Logger* createLogger(const std::string& module, std::shared_ptr<AtomicLevel> level) {
  return new Logger(module, std::move(level));
}

}  // namespace

Logger::Logger(std::string module, std::shared_ptr<AtomicLevel> level)
    : module_(std::move(module)), level_(std::move(level)) {}

void Logger::Log(Level level, Message msg, std::span<const Field> fields) const {
  // Tested before the clock is read and the line built, so a disabled level costs little more than
  // one atomic load.
  if (!Enabled(level)) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string caller;
  if (msg.where.line() != 0 && msg.where.file_name()[0] != '\0') {
    caller = CallerText(msg.where.file_name(), msg.where.line());
  }
  WriteLine(FormatLine(Entry{now, level, module_, caller, msg.text, fields}));
}

void Logger::Fatal(Message msg, std::initializer_list<Field> fields) const {
  Log(Level::Fatal, msg, fields);
  // _Exit runs no destructors or exit handlers and may leave stdio buffers unwritten, so buffered
  // output is pushed out first.
  std::fflush(stdout);
  ::fsync(TheOutput().fd);
  std::_Exit(1);
}

Logger& GetLogger(const std::string& module, Level level) {
  auto& m = Manager();
  std::lock_guard lock(m.mu);
  auto it = m.loggers.find(module);
  if (it != m.loggers.end()) return *it->second;
  auto cell = std::make_shared<AtomicLevel>(static_cast<std::int8_t>(level));
  m.levels[module] = cell;
  auto* logger = createLogger(module, cell);
  m.loggers.emplace(module, std::unique_ptr<Logger>(logger));
  return *logger;
}

void SetLevel(const std::string& module, Level level) {
  auto& m = Manager();
  std::lock_guard lock(m.mu);
  // Without this check, operator[] would add an empty pointer for an unknown module and the store
  // would go through null.
  if (!m.loggers.contains(module)) return;
  m.levels[module]->store(static_cast<std::int8_t>(level), std::memory_order_relaxed);
}

void SetOutputFd(int fd) {
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  out.fd = fd;
}

}  // namespace ondavel::log
