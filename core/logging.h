// Named loggers in a tree under "vantorel_ltc", a console handler on
// standard error (warnings and errors unless a verbosity is given) and an
// optional log file.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace vantorel {

class SimpleConfig;

enum class LogLevel : int {
  NOTSET = 0,
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50,
};

// "DEBUG", "INFO", ...; parse is case-insensitive and returns nullopt for an
// unknown name.
const char* log_level_name(LogLevel level);
std::optional<LogLevel> parse_log_level(std::string_view name);

// One node of the logger tree.  Lives for the process; safe on every thread.
class NamedLogger {
 public:
  const std::string& name() const { return name_; }
  void set_level(LogLevel level);   // NOTSET: inherit from the parent
  LogLevel effective_level() const;
  bool is_enabled_for(LogLevel level) const;

  // A record carries the shortcut tag of the object that logged it (0: none).
  void log(LogLevel level, std::string_view message, char shortcut = 0) const;
  void debug(std::string_view m) const { log(LogLevel::DEBUG, m, shortcut_); }
  void info(std::string_view m) const { log(LogLevel::INFO, m, shortcut_); }
  void warning(std::string_view m) const { log(LogLevel::WARNING, m, shortcut_); }
  void error(std::string_view m) const { log(LogLevel::ERROR, m, shortcut_); }
  // Error level, with the exception's kind and text (and the stack where one
  // is available) on the following lines.
  void exception(std::string_view m, std::exception_ptr e = std::current_exception()) const;

  template <typename... Args>
  void debugf(fmt::format_string<Args...> f, Args&&... args) const {
    if (is_enabled_for(LogLevel::DEBUG)) debug(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void infof(fmt::format_string<Args...> f, Args&&... args) const {
    if (is_enabled_for(LogLevel::INFO)) info(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warningf(fmt::format_string<Args...> f, Args&&... args) const {
    warning(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void errorf(fmt::format_string<Args...> f, Args&&... args) const {
    error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Internal: loggers are made by get_logger / Logger only.
  NamedLogger(std::string name, NamedLogger* parent, char shortcut);

 private:
  std::string name_;
  NamedLogger* parent_;
  char shortcut_;
  std::atomic<int> level_{0};
};

// The process's root logger (level warning) and the program's logger
// "vantorel_ltc" (level debug).
NamedLogger& root_logger();
NamedLogger& program_logger();

// The program logger's child for a module name ("network", "gui.qt"); a
// leading "vantorel_ltc." is removed.  An empty name gives the program logger.
NamedLogger& get_logger(std::string_view name);

// Mixin base of most classes: the object's own logger, named
// "<module>.<Class>" plus ".[<diagnostic name>]" when diagnostic_name() is
// not empty.  The name is fixed the first time logger() is used (never in
// the constructor, where a subclass's diagnostic_name() cannot be reached).
class Logger {
 public:
  explicit Logger(std::string module_and_class, char shortcut = 0);
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  virtual std::string diagnostic_name() const { return ""; }
  const NamedLogger& logger() const;

 private:
  std::string base_name_;
  char shortcut_;
  mutable std::once_flag once_;
  mutable NamedLogger* logger_ = nullptr;
};

// Applies `verbosity`, `verbosity_shortcuts` and `log_to_file` and logs the
// start banner.  Throws ValueError "invalid log filter: <filter>".
void configure_logging(const SimpleConfig& config);
// Path of the current log file, if any.
std::optional<std::string> get_logfile_path();
// One line naming the operating system and its version.
std::string describe_os_version();

// The text GUI silences the console while it owns the terminal.
void set_console_logging_enabled(bool enabled);

// Record-name shortening and the two line formats (exposed for tests).
std::string shorten_record_name(std::string_view logger_name);
std::string format_console_line(LogLevel level, std::string_view name, char shortcut,
                                std::string_view message);
std::string format_file_line(long long unix_micros, LogLevel level, std::string_view name,
                             std::string_view message);

// Test hook: back to the state before configure_logging.
void reset_logging_for_tests();

}  // namespace vantorel
