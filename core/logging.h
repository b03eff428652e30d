// Named loggers in a tree under "vantorel_ltc", a console handler on
// standard error (warnings and errors unless a verbosity is given) and an
// optional log file.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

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
  void debug(std::string_view m) const { log(LogLevel::DEBUG, m, shortcut()); }
  void info(std::string_view m) const { log(LogLevel::INFO, m, shortcut()); }
  void warning(std::string_view m) const { log(LogLevel::WARNING, m, shortcut()); }
  void error(std::string_view m) const { log(LogLevel::ERROR, m, shortcut()); }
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

  // The tag every record of this logger carries (0: none); set by the
  // `Logger` of a class that has one.
  char shortcut() const { return shortcut_.load(std::memory_order_relaxed); }
  void set_shortcut(char tag) { shortcut_.store(tag, std::memory_order_relaxed); }

  // Internal: loggers are made by get_logger / Logger only.
  NamedLogger(std::string name, NamedLogger* parent, char shortcut);

 private:
  std::string name_;
  NamedLogger* parent_;
  std::atomic<char> shortcut_;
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
// When diagnostic_name() throws at that time, nothing is fixed: that call
// logs under "<module>.<Class>.[diagnostic name not yet available?]" and the
// next one tries again.  Logging never throws because of the name.
class Logger {
 public:
  explicit Logger(std::string module_and_class, char shortcut = 0);
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  virtual std::string diagnostic_name() const { return ""; }
  const NamedLogger& logger() const;
  char logging_shortcut() const { return shortcut_; }

 private:
  std::string base_name_;
  char shortcut_;
  mutable std::atomic<NamedLogger*> logger_{nullptr};
};

// Applies `verbosity`, `verbosity_shortcuts` and `log_to_file` and logs the
// start banner.  Throws ValueError "invalid log filter: <filter>".
void configure_logging(const SimpleConfig& config);
// Path of the current log file, if any.
std::optional<std::string> get_logfile_path();

// The steps of configure_logging, for callers without a configuration.
// Console filters of -v and -V: when both values are empty (or null, false,
// 0) nothing changes; otherwise the console shows debug lines, a verbosity
// that is "*" or not text changes no logger level, and a text of tag
// letters (a leading "^" making it a deny list) filters the console by the
// records' tags.  The whole verbosity is checked before anything changes.
void apply_log_filters(const nlohmann::ordered_json& verbosity,
                       const nlohmann::ordered_json& verbosity_shortcuts);
// Opens the log file in `logs_dir` (created if missing) after deleting all
// but the ten newest old log files there.  Once per process; a later call
// changes nothing.  A failure is logged as a warning, leaving no log file.
void configure_file_logging(const std::string& logs_dir);
// The info lines written after the set-up.
void log_start_banner(const nlohmann::ordered_json& verbosity,
                      const nlohmann::ordered_json& verbosity_shortcuts);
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

// Test hooks.  Console lines (with their line break) go to `writer` instead
// of standard error; an empty function restores standard error.  The writer
// is called under the logging lock and must not log.
using LogWriter = std::function<void(std::string_view line)>;
void set_console_writer_for_tests(LogWriter writer);
// Back to the state before configure_logging: the initial levels of every
// logger, the console on standard error at level warning without filter,
// no log file (the once-per-process guard is reset too).
void reset_logging_for_tests();

}  // namespace vantorel
