/*
 * Keeps one process-wide tree of named loggers and carries their records to the console and the
 * log file. A record enters through NamedLogger::log, which compares its level with the nearest
 * level set on the way up the tree, and goes on to emit, which applies the console's own level and
 * tag filter. Registry holds the loggers and Output the handlers, each behind its own mutex.
 * Logger gives an object a node of the tree, named at first use. configure_logging sets up the
 * filters, then the file, then logs the banner, so that the banner obeys the filters and lands in
 * the new file.
 */
#include "core/logging.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/simple_config.h"
#include "core/version.h"

namespace vantorel {

namespace {

constexpr std::string_view kProgramLoggerName = "vantorel_ltc";
// The trailing dot matters: get_logger and shorten_record_name strip this text only where a child
// name follows it.
constexpr std::string_view kProgramPrefix = "vantorel_ltc.";
constexpr const char* kLoggingModuleLogger = "vantorel_ltc.logging";
constexpr const char* kLogFilePrefix = "vantorel_ltc_log_";
constexpr const char* kLogFileSuffix = ".log";
constexpr std::size_t kLogFilesKept = 10;

// ---------------------------------------------------------------- the tree

// Every logger ever made, by full name.  Never destroyed, so that objects
// destroyed at exit can still log.
struct Registry {
  // Guards the map. A logger's level and tag are atomics of its own and are read without this
  // lock.
  std::mutex mutex;
  // std::less<> allows a lookup by string_view without building a string. The unique_ptr keeps a
  // logger at one address while the map grows, which the parent pointers and the pointers cached
  // in Logger rely on.
  std::map<std::string, std::unique_ptr<NamedLogger>, std::less<>> loggers;
  // This and the next two point into the map, which owns the loggers. They are set once in
  // registry() and can be read without the lock after that.
  NamedLogger* root = nullptr;
  NamedLogger* program = nullptr;
  NamedLogger* logging_module = nullptr;
};

// The caller holds reg.mutex, or is still building the registry and is alone with it.
NamedLogger* find_or_make_locked(Registry& reg, std::string_view full_name);

// Clears every level first and then sets the three fixed ones; the other way round the loop would
// wipe them. Afterwards "vantorel_ltc.network" has no level of its own and inherits DEBUG from the
// program logger, not WARNING from the root.
void set_initial_levels_locked(Registry& reg) {
  for (auto& [name, logger] : reg.loggers) logger->set_level(LogLevel::NOTSET);
  reg.root->set_level(LogLevel::WARNING);
  reg.program->set_level(LogLevel::DEBUG);
  reg.logging_module->set_level(LogLevel::INFO);
}

// The language runs the initializer of a local static once, with other threads waiting for it, so
// the tree is built without taking the mutex.
Registry& registry() {
  static Registry* reg = [] {
    auto* r = new Registry;
    auto root = std::make_unique<NamedLogger>("root", nullptr, 0);
    r->root = root.get();
    r->loggers.emplace("root", std::move(root));
    // Works on *r because calling registry() from inside its own initializer is undefined
    // behaviour.
    r->program = find_or_make_locked(*r, kProgramLoggerName);
    r->logging_module = find_or_make_locked(*r, kLoggingModuleLogger);
    set_initial_levels_locked(*r);
    return r;
  }();
  return *reg;
}

// The logger of a full dotted name under "vantorel_ltc"; the loggers of the
// names in between are made too, so that a level set on "a" reaches "a.b".
NamedLogger* find_or_make_locked(Registry& reg, std::string_view full_name) {
  // An existing name ends the recursion. For a new "vantorel_ltc.gui.qt" the call first makes
  // "vantorel_ltc.gui", whose parent "vantorel_ltc" is found here. A name without a dot hangs
  // directly under the root. Dots inside a diagnostic name split as well: "a.[1.2]" gets a parent
  // "a.[1", which has no level of its own at first and so passes on that of "a".
  if (auto it = reg.loggers.find(full_name); it != reg.loggers.end()) return it->second.get();
  NamedLogger* parent = reg.root;
  if (auto dot = full_name.rfind('.'); dot != std::string_view::npos)
    parent = find_or_make_locked(reg, full_name.substr(0, dot));
  // Starts without a tag; Logger::logger() sets one later if its object has one.
  auto logger = std::make_unique<NamedLogger>(std::string(full_name), parent, 0);
  NamedLogger* raw = logger.get();
  reg.loggers.emplace(std::string(full_name), std::move(logger));
  return raw;
}

// ------------------------------------------------------------ the handlers

struct Output {
  std::mutex mutex;  // one lock around all handler output
  // Atomic, like the flag below, because apply_log_filters and set_console_logging_enabled store
  // without the mutex.
  std::atomic<int> console_level{static_cast<int>(LogLevel::WARNING)};
  std::atomic<bool> console_enabled{true};
  // Shortcut filter of the console (guarded by `mutex`).
  bool shortcut_filter = false;
  // True: the tags listed are hidden. False: only the tags listed are shown.
  bool shortcut_deny = false;
  std::string shortcut_tags;
  LogWriter console_writer;  // empty: standard error
  // Null until configure_file_logging has opened a file; emit takes null as "no file". Closed by
  // reset_logging_for_tests alone.
  std::FILE* file = nullptr;
  std::optional<std::string> file_path;
  bool file_configured = false;  // at most once per process
};

// Allocated once and not destroyed, so records logged during exit still find their handlers.
Output& output() {
  static Output* out = new Output;
  return *out;
}

// The caller holds out.mutex. Errors and the logging module's own records pass whatever the tags
// say. With the tags "ni", a record tagged n passes and an untagged one is hidden; with the same
// tags as a deny list, n is hidden and the untagged record passes.
bool console_passes_filter_locked(const Output& out, LogLevel level, std::string_view name,
                                  char shortcut) {
  if (!out.shortcut_filter) return true;
  if (level >= LogLevel::ERROR) return true;
  if (name == kLoggingModuleLogger) return true;
  // Tag 0 means no tag and so never counts as listed.
  bool listed = shortcut != 0 && out.shortcut_tags.find(shortcut) != std::string::npos;
  return out.shortcut_deny ? !listed : listed;
}

long long now_unix_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void emit(LogLevel level, std::string_view name, char shortcut, std::string_view message) {
  Output& out = output();
  // Taken before the lock, so that waiting for another thread does not shift the time. Lines of
  // two threads can therefore stand in the file slightly out of time order.
  const long long micros = now_unix_micros();
  // Held while the writer runs. The mutex is not recursive, so a writer that logged would try to
  // lock it a second time on the same thread.
  std::lock_guard lock(out.mutex);
  // The record has passed its logger's level already and must pass the console's too. With the
  // initial levels, a debug record of the program logger stops here and still goes to the file.
  if (out.console_enabled.load() && static_cast<int>(level) >= out.console_level.load() &&
      console_passes_filter_locked(out, level, name, shortcut)) {
    std::string line = format_console_line(level, name, shortcut, message);
    line += '\n';
    if (out.console_writer) {
      out.console_writer(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  // Neither the console's level, its switch nor its tag filter counts for the file.
  if (out.file != nullptr) {  // the file handler's level is debug
    std::string line = format_file_line(micros, level, name, message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out.file);
    // Flushed after each record, so that a crash of the process does not take buffered lines with
    // it.
    std::fflush(out.file);
  }
}

std::string demangle(const char* mangled) {
  int status = 0;
  // Returns a malloc'ed buffer that must be freed, or null on failure; free accepts null. On
  // failure the mangled name is used as it is.
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string result = (status == 0 && text != nullptr) ? text : mangled;
  std::free(text);
  // std::throw_with_nested wraps the thrown type; name that type.
  constexpr std::string_view kNested = "std::_Nested_exception<";
  // Turns "std::_Nested_exception<vantorel::ValueError>" into "vantorel::ValueError"; the step
  // below then leaves "ValueError".
  if (result.rfind(kNested, 0) == 0 && result.back() == '>')
    result = result.substr(kNested.size(), result.size() - kNested.size() - 1);
  // 10 is the length of "vantorel::".
  if (result.rfind("vantorel::", 0) == 0) result.erase(0, 10);
  return result;
}

// "<kind>: <text>" of the exception, then the exceptions nested in it.
void describe_exception(std::exception_ptr e, std::string& out, int depth) {
  // A null pointer adds nothing. The depth runs from 0 to 16, so a chain gives at most 17 entries.
  if (!e || depth > 16) return;
  try {
    // An exception_ptr can't be inspected directly; throwing it again lets the catch clauses sort
    // it by type.
    std::rethrow_exception(e);
  } catch (const VantorelError& err) {
    // Each entry starts with its own line break, because exception() has already put the message
    // into the text.
    out += fmt::format("\n{}{}: {}", depth ? "Caused by " : "", err.kind(), err.what());
    try {
      // Returns quietly when nothing is nested, which ends the recursion. Otherwise it throws the
      // inner exception, and the catch below describes it one level deeper.
      std::rethrow_if_nested(err);
    } catch (...) {
      describe_exception(std::current_exception(), out, depth + 1);
    }
  } catch (const std::exception& err) {
    out += fmt::format("\n{}{}: {}", depth ? "Caused by " : "", demangle(typeid(err).name()),
                       err.what());
    try {
      std::rethrow_if_nested(err);
    } catch (...) {
      describe_exception(std::current_exception(), out, depth + 1);
    }
  } catch (...) {
    // Reached for thrown values that match neither clause above. They have no what(), so the type
    // alone is named: a thrown 5 gives "int".
    const std::type_info* type = abi::__cxa_current_exception_type();
    out += fmt::format("\n{}{}", depth ? "Caused by " : "",
                       type ? demangle(type->name()) : std::string("unknown exception"));
  }
}

// Decides whether a setting counts as given. Only empty text is false, so the texts "0" and
// "false" are true, while the number 0, null and an empty list are false.
bool json_truthy(const nlohmann::ordered_json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;  // binary values (decimals, bytes)
}

// Changes ASCII letters only and so does not depend on the locale.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Python-like representation of a setting in the banner: text in single
// quotes, anything else as its JSON text.
std::string repr_setting(const nlohmann::ordered_json& v) {
  if (v.is_string()) {
    std::string r = "'";
    for (char c : v.get_ref<const std::string&>()) {
      // A quote or backslash gets a backslash in front, so the end of the quoted text stays clear:
      // it's becomes 'it\'s'.
      if (c == '\'' || c == '\\') r += '\\';
      r += c;
    }
    return r + "'";
  }
  if (v.is_null()) return "None";
  // The replace handler puts a substitute character where text inside a list or object is not
  // valid UTF-8; the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string utc_text(std::time_t t, const char* format) {
  std::tm tm{};
  // The _r form fills the caller's struct, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

// ------------------------------------------------------------------ levels

const char* log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::NOTSET: return "NOTSET";
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  // Reached for a value outside the enum, such as a cast number. The name is never empty, which
  // format_console_line needs for its first letter.
  return "LEVEL";
}

// "notset" is not accepted, so a filter text cannot put a logger back to inheriting.
std::optional<LogLevel> parse_log_level(std::string_view name) {
  const std::string n = lower(name);
  if (n == "debug") return LogLevel::DEBUG;
  if (n == "info") return LogLevel::INFO;
  if (n == "warning") return LogLevel::WARNING;
  if (n == "error") return LogLevel::ERROR;
  if (n == "critical") return LogLevel::CRITICAL;
  return std::nullopt;
}

// ------------------------------------------------------------- NamedLogger

NamedLogger::NamedLogger(std::string name, NamedLogger* parent, char shortcut)
    : name_(std::move(name)), parent_(parent), shortcut_(shortcut) {}

void NamedLogger::set_level(LogLevel level) {
  // Relaxed order is enough, as no other data is published through the level.
  level_.store(static_cast<int>(level), std::memory_order_relaxed);
}

// The nearest logger with a level of its own decides, starting with this one. Level 0 stands for
// "ask the parent", and the root has no parent, which ends the walk.
LogLevel NamedLogger::effective_level() const {
  for (const NamedLogger* l = this; l != nullptr; l = l->parent_) {
    int v = l->level_.load(std::memory_order_relaxed);
    if (v != 0) return static_cast<LogLevel>(v);
  }
  // With no level set on the whole path the result is 0, which lets every named level through.
  return LogLevel::NOTSET;
}

bool NamedLogger::is_enabled_for(LogLevel level) const {
  return static_cast<int>(level) >= static_cast<int>(effective_level());
}

void NamedLogger::log(LogLevel level, std::string_view message, char shortcut) const {
  if (!is_enabled_for(level)) return;
  try {
    emit(level, name_, shortcut, message);
  } catch (...) {
    // A failing writer never turns a log call into an error.
  }
}

void NamedLogger::exception(std::string_view m, std::exception_ptr e) const {
  // Checked before the chain is walked, since describing it rethrows every exception in it.
  if (!is_enabled_for(LogLevel::ERROR)) return;
  std::string text(m);
  try {
    // If describing fails half-way, the text gathered so far is still logged.
    describe_exception(e, text, 0);
  } catch (...) {
  }
  log(LogLevel::ERROR, text, shortcut());
}

NamedLogger& root_logger() { return *registry().root; }
NamedLogger& program_logger() { return *registry().program; }

// "network" and "vantorel_ltc.network" give the same logger. "root" gives a child named
// "vantorel_ltc.root"; the real root is reached through root_logger().
NamedLogger& get_logger(std::string_view name) {
  if (name.substr(0, kProgramPrefix.size()) == kProgramPrefix) name.remove_prefix(kProgramPrefix.size());
  Registry& reg = registry();
  if (name.empty() || name == kProgramLoggerName) return *reg.program;
  std::string full(kProgramPrefix);
  full += name;
  std::lock_guard lock(reg.mutex);
  return *find_or_make_locked(reg, full);
}

// ------------------------------------------------------------------ Logger

Logger::Logger(std::string module_and_class, char shortcut)
    : base_name_(std::move(module_and_class)), shortcut_(shortcut) {}

Logger::~Logger() = default;

const NamedLogger& Logger::logger() const {
  // The acquire load pairs with the exchange below, so a thread that sees the pointer also sees
  // the finished logger.
  if (NamedLogger* l = logger_.load(std::memory_order_acquire)) return *l;
  // A diagnostic_name() that logs must not recurse into itself.
  thread_local int naming_depth = 0;
  // Counts down in its destructor, so the depth is right again even when diagnostic_name() throws.
  struct Depth {
    Depth() { ++naming_depth; }
    ~Depth() { --naming_depth; }
  };
  auto fallback = [this]() -> NamedLogger& {
    // Not fixed: the next call asks again.
    NamedLogger& l = get_logger(base_name_ + ".[diagnostic name not yet available?]");
    if (shortcut_) l.set_shortcut(shortcut_);
    return l;
  };
  // The depth belongs to the thread, not to the object: another object that logs for the first
  // time while a name is being made gets its fallback logger too, and fixes its name on a later
  // call.
  if (naming_depth > 0) return fallback();
  std::string diag;
  try {
    Depth depth;
    diag = diagnostic_name();
  } catch (...) {
    return fallback();
  }
  std::string name = base_name_;
  if (!diag.empty()) name += ".[" + diag + "]";
  NamedLogger& l = get_logger(name);
  // A tag of 0 is not stored, so an object without a tag does not clear one set by another object
  // with the same logger name.
  if (shortcut_) l.set_shortcut(shortcut_);
  NamedLogger* expected = nullptr;
  // Two threads can both get here with different diagnostic names. The first to store wins, and
  // the load below gives both of them that one logger.
  logger_.compare_exchange_strong(expected, &l, std::memory_order_acq_rel);
  return *logger_.load(std::memory_order_acquire);
}

// ------------------------------------------------------------- formatting

std::string shorten_record_name(std::string_view logger_name) {
  // "vantorel_ltc.network.Network.[x]" loses its prefix and then becomes "network.[x]". Matches
  // are on the text anywhere in the name, so the diagnostic part is kept.
  std::string name(logger_name);
  if (name.rfind(kProgramPrefix, 0) == 0) name.erase(0, kProgramPrefix.size());
  static constexpr std::pair<std::string_view, std::string_view> kShort[] = {
      {"interface.Interface", "interface"},
      {"network.Network", "network"},
      {"synchronizer.Synchronizer", "synchronizer"},
      {"verifier.SPV", "verifier"},
      {"gui.qt.main_window.VantorelWindow", "gui.qt.main_window"},
  };
  for (const auto& [from, to] : kShort) {
    if (auto pos = name.find(from); pos != std::string::npos) name.replace(pos, from.size(), to);
  }
  return name;
}

// A warning "lost" from "vantorel_ltc.network.Network" with tag n gives "W/n | network | lost";
// without a tag it starts with "W | ".
std::string format_console_line(LogLevel level, std::string_view name, char shortcut,
                                std::string_view message) {
  std::string line(1, log_level_name(level)[0]);
  if (shortcut != 0) {
    line += '/';
    line += shortcut;
  }
  line += " | ";
  line += shorten_record_name(name);
  line += " | ";
  line += message;
  return line;
}

std::string format_file_line(long long unix_micros, LogLevel level, std::string_view name,
                             std::string_view message) {
  long long secs = unix_micros / 1000000;
  long long micros = unix_micros % 1000000;
  // Division rounds towards zero, so a time before 1970 leaves a negative rest. For -1 the parts 0
  // and -1 become -1 second and 999999 microseconds.
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  std::string stamp = utc_text(static_cast<std::time_t>(secs), "%Y%m%dT%H%M%S");
  stamp += fmt::format(".{:06d}Z", micros);
  return fmt::format("{:>22} | {:>8} | {} | {}", stamp, log_level_name(level),
                     shorten_record_name(name), message);
}

// ----------------------------------------------------------- configuration

void apply_log_filters(const nlohmann::ordered_json& verbosity,
                       const nlohmann::ordered_json& verbosity_shortcuts) {
  if (!json_truthy(verbosity) && !json_truthy(verbosity_shortcuts)) return;

  // Check every filter before changing anything; they apply in their order,
  // so a later one wins.  No name: the program logger.
  std::vector<std::pair<std::optional<std::string>, LogLevel>> levels;
  if (verbosity.is_string() && verbosity.get_ref<const std::string&>() != "*") {
    const std::string& text = verbosity.get_ref<const std::string&>();
    std::size_t start = 0;
    // The start ends up one past the size after the last piece. "info,network=debug" has 18
    // characters: the pieces start at 0 and 5, and 19 ends the loop. Empty pieces, as from a
    // trailing comma, are skipped.
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      const std::string filter = text.substr(start, comma - start);
      start = comma + 1;
      if (filter.empty()) continue;
      const auto eq = filter.find('=');
      if (eq != std::string::npos && filter.find('=', eq + 1) != std::string::npos)
        throw ValueError("invalid log filter: " + filter);
      // A piece without "=" is a level for the program logger, so "network" alone is rejected as
      // an unknown level. "network=debug" splits into name and level. Spaces are not trimmed and
      // make a level invalid.
      const auto level = parse_log_level(eq == std::string::npos ? std::string_view(filter)
                                                                 : std::string_view(filter).substr(eq + 1));
      if (!level) throw ValueError("invalid log filter: " + filter);
      if (eq == std::string::npos)
        levels.emplace_back(std::nullopt, *level);
      else
        levels.emplace_back(filter.substr(0, eq), *level);
    }
  }

  Output& out = output();
  // Also done when only shortcuts were given. From here on the loggers' levels decide what the
  // console can show.
  out.console_level.store(static_cast<int>(LogLevel::DEBUG));
  for (const auto& [name, level] : levels) (name ? get_logger(*name) : program_logger()).set_level(level);

  // Empty shortcuts leave a filter set by an earlier call in place.
  if (verbosity_shortcuts.is_string() && !verbosity_shortcuts.get_ref<const std::string&>().empty()) {
    const std::string& tags = verbosity_shortcuts.get_ref<const std::string&>();
    std::lock_guard lock(out.mutex);
    out.shortcut_filter = true;
    // The text was checked not to be empty, so it has a first character. "^ni" denies n and i; "^"
    // alone denies nothing.
    out.shortcut_deny = tags[0] == '^';
    out.shortcut_tags = out.shortcut_deny ? tags.substr(1) : tags;
  }
}

void configure_file_logging(const std::string& logs_dir) {
  namespace fs = std::filesystem;
  Output& out = output();
  {
    std::lock_guard lock(out.mutex);
    // Claimed under the lock before any work, so two threads cannot both open a file, and a failed
    // attempt counts as the one allowed. The lock is then dropped because the warnings below go
    // through emit, which takes it.
    if (out.file_configured) return;
    out.file_configured = true;
  }
  NamedLogger& log = get_logger("logging");
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  if (ec) {
    log.warningf("cannot create log directory {}: {}", logs_dir, ec.message());
    return;
  }

  // Old files: all but the ten whose names sort last (the newest).
  std::vector<fs::path> old_files;
  // The error code keeps a failing directory read from throwing. It just ends the listing, and the
  // files found so far are still thinned out.
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string fname = it->path().filename().string();
    // Keeps prefix and suffix from sharing characters, and the subtraction in the suffix test from
    // wrapping around.
    if (fname.size() < std::strlen(kLogFilePrefix) + std::strlen(kLogFileSuffix)) continue;
    if (fname.rfind(kLogFilePrefix, 0) != 0) continue;
    if (fname.compare(fname.size() - std::strlen(kLogFileSuffix), std::string::npos, kLogFileSuffix) != 0)
      continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    old_files.push_back(it->path());
  }
  // The names carry the start time in UTC with fixed width, so descending text order puts the
  // newest first.
  std::sort(old_files.begin(), old_files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  // With 12 old files, indexes 10 and 11 are deleted. The new file is opened afterwards and comes
  // on top of the ten kept.
  for (std::size_t i = kLogFilesKept; i < old_files.size(); ++i) {
    std::error_code rm_ec;
    fs::remove(old_files[i], rm_ec);
    if (rm_ec) log.warningf("cannot delete old logfile: {}: {}", old_files[i].string(), rm_ec.message());
  }

  const std::time_t start = std::time(nullptr);
  // The process id keeps apart two processes that start within the same second.
  const std::string path = (fs::path(logs_dir) / (std::string(kLogFilePrefix) +
                                                  utc_text(start, "%Y%m%dT%H%M%SZ") + "_" +
                                                  std::to_string(::getpid()) + kLogFileSuffix))
                               .string();
  // Log files can name addresses and transactions: owner-only, like the
  // rest of the data directory's private files.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // On success the stream owns the descriptor. If fdopen fails, the descriptor is still ours and
  // is closed below.
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (file == nullptr) {
    // Saved first, because close can overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    log.warningf("cannot open log file {}: {}", path, std::strerror(err));
    return;
  }
  // Stream and path are published together, once the file is open. Warnings logged before this
  // point reach the console only.
  std::lock_guard lock(out.mutex);
  out.file = file;
  out.file_path = path;
}

void log_start_banner(const nlohmann::ordered_json& verbosity,
                      const nlohmann::ordered_json& verbosity_shortcuts) {
  // This logger starts at INFO and is exempt from the tag filter. While the console stays at
  // WARNING, the banner shows up in the file alone.
  NamedLogger& log = get_logger("logging");
  log.infof("Vantorel-LTC version: {} - {} - {}", VANTOREL_VERSION, VANTOREL_WEBSITE,
            VANTOREL_SOURCE_REPOSITORY);
#if defined(__GLIBCXX__)
  log.infof("C++ version: g++ {} (C++ {}, libstdc++ {}). On platform: {}", __VERSION__,
            static_cast<long>(__cplusplus), static_cast<long>(__GLIBCXX__), describe_os_version());
#else
  log.infof("C++ version: {} (C++ {}). On platform: {}", __VERSION__,
            static_cast<long>(__cplusplus), describe_os_version());
#endif
  auto path = get_logfile_path();
  log.infof("Logging to file: {}", path ? *path : std::string("(none)"));
  log.infof("Log filters: verbosity {}, verbosity_shortcuts {}", repr_setting(verbosity),
            repr_setting(verbosity_shortcuts));
}

void configure_logging(const SimpleConfig& config) {
  const nlohmann::ordered_json verbosity = config.get("verbosity", "");
  const nlohmann::ordered_json shortcuts = config.get("verbosity_shortcuts", "");
  // A bad filter throws here, before a log directory or file is made.
  apply_log_filters(verbosity, shortcuts);
  if (json_truthy(config.get("log_to_file", false)))
    configure_file_logging((std::filesystem::path(config.path()) / "logs").string());
  log_start_banner(verbosity, shortcuts);
}

std::optional<std::string> get_logfile_path() {
  Output& out = output();
  std::lock_guard lock(out.mutex);
  return out.file_path;
}

std::string describe_os_version() {
  struct utsname u {};
  // Failure gives a fixed text, so the banner can always be written.
  if (::uname(&u) != 0) return "unknown";
  std::string text = fmt::format("{}-{}-{}", u.sysname, u.release, u.machine);
#if defined(__GLIBC__)
  // The version of the library loaded at run time, which can differ from the one the program was
  // built with.
  text += fmt::format("-with-glibc{}", gnu_get_libc_version());
#endif
  return text;
}

void set_console_logging_enabled(bool enabled) { output().console_enabled.store(enabled); }

void set_console_writer_for_tests(LogWriter writer) {
  Output& out = output();
  // Waits for a record being written, so the writer is not replaced in the middle of a call.
  std::lock_guard lock(out.mutex);
  out.console_writer = std::move(writer);
}

void reset_logging_for_tests() {
  Registry& reg = registry();
  {
    // Released before the output lock is taken, so the two are never held together here.
    std::lock_guard lock(reg.mutex);
    // The loggers stay in the map, because Logger objects keep pointers to them; only their levels
    // go back.
    set_initial_levels_locked(reg);
  }
  Output& out = output();
  std::lock_guard lock(out.mutex);
  out.console_level.store(static_cast<int>(LogLevel::WARNING));
  out.console_enabled.store(true);
  out.shortcut_filter = false;
  out.shortcut_deny = false;
  out.shortcut_tags.clear();
  out.console_writer = nullptr;
  // Closed under the lock, so that no emit on another thread is writing to the stream.
  if (out.file != nullptr) std::fclose(out.file);
  out.file = nullptr;
  out.file_path.reset();
  out.file_configured = false;
}

}  // namespace vantorel
