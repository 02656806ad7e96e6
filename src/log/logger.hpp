// Module loggers: one per module name from a process-wide registry, each with a level that can be
// changed while the process runs. All of them write whole lines to standard output.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "log/field.hpp"
#include "log/level.hpp"

namespace ondavel::log {

// A message with the place it was logged from.
struct Message {
  std::string_view text;
  std::source_location where;

  Message(const char* t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Message(std::string_view t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Message(const std::string& t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
};

using AtomicLevel = std::atomic<std::int8_t>;

class Logger {
 public:
  Logger(std::string module, std::shared_ptr<AtomicLevel> level);

  bool Enabled(Level level) const { return static_cast<std::int8_t>(level) >= level_->load(std::memory_order_relaxed); }
  const std::string& Module() const { return module_; }

  void Log(Level level, Message msg, std::span<const Field> fields) const;

  void Debug(Message msg, std::initializer_list<Field> fields = {}) const { Log(Level::Debug, msg, fields); }
  void Info(Message msg, std::initializer_list<Field> fields = {}) const { Log(Level::Info, msg, fields); }
  void Warn(Message msg, std::initializer_list<Field> fields = {}) const { Log(Level::Warn, msg, fields); }
  void Error(Message msg, std::initializer_list<Field> fields = {}) const { Log(Level::Error, msg, fields); }
  // Writes the line, flushes, and ends the process with status 1.
  [[noreturn]] void Fatal(Message msg, std::initializer_list<Field> fields = {}) const;

 private:
  std::string module_;
  std::shared_ptr<AtomicLevel> level_;
};

// The module's logger; the level counts only when the module has none yet.
Logger& GetLogger(const std::string& module, Level level = Level::Info);
// Changes a module's level; a module without a logger is left alone.
void SetLevel(const std::string& module, Level level);

// Where lines go (standard output by default); tests point it elsewhere.
void SetOutputFd(int fd);

}  // namespace ondavel::log
