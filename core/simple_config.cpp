/*
 * Keeps the program's settings in two JSON maps, one from the command line and one read from the
 * data directory, and answers a lookup from the first that holds a non-null value. The constructor
 * picks the directory, reads the file, upgrades old layouts step by step, checks dependent keys
 * and caches the display unit. Later changes pass through set_key, which refuses keys fixed by the
 * command line, and reach the disk when save_user_config writes the whole user map with
 * atomic_write_file. Both maps are guarded by one recursive lock, since locked methods call each
 * other. The free functions below the class find directories and handle files, mostly reporting
 * failures as exceptions that carry an errno value.
 */
#include "core/simple_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <unordered_set>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

const NamedLogger& module_logger() { return get_logger("simple_config"); }

std::string errno_text(int code) { return std::strerror(code); }

// The code comes in as an argument, so formatting the message cannot change which error is
// reported.
[[noreturn]] void throw_fs_error(int code, const std::string& what, const std::string& path) {
  throw FileSystemError(code, fmt::format("{}: {}: {}", what, errno_text(code), path));
}

// Truthiness of a dynamic value: null, false, 0, "" and empty containers
// are false.
bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    // Only emptiness counts, so the strings "0" and "false" are true.
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return true;
  }
}

std::optional<long long> as_integer(const json& v) {
  // is_number_integer() also holds for unsigned numbers, so these are excluded here and
  // range-checked below. A float such as 3.0 is not converted and gives no value.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
      return static_cast<long long>(u);
  }
  return std::nullopt;
}

std::optional<int> as_int32(const json& v) {
  auto i = as_integer(v);
  // Out-of-range numbers give no value instead of wrapping: 2147483648 is refused, 2147483647
  // passes.
  if (!i || *i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*i);
}

bool is_valid_decimal_point(int dp) { return is_base_unit_decimal_point(dp); }

// Reads a whole file.  Returns the errno of the first failure, 0 on success.
int read_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  // A directory can be opened for reading without error, so it is caught here before read() is
  // tried.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

// Parses the text of a configuration file; nullopt unless it is a JSON
// object.
std::optional<json> parse_config_text(const std::string& text) {
  // Checking the syntax first turns malformed text into "no value" before it reaches json_decode.
  if (!nlohmann::json::accept(text)) return std::nullopt;
  json result = json_decode(std::string_view(text));
  if (!result.is_object()) return std::nullopt;
  return result;
}

// Renames without ever replacing an existing destination.  Returns errno
// (EEXIST when the destination exists), 0 on success.
int rename_noreplace(const std::string& from, const std::string& to) {
  // The kernel checks and renames in one step, so a destination created at the same moment by
  // another process is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // The file system cannot rename without replacing: link, then unlink.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // link() also refuses an existing destination, but leaves the file under both names until this
  // unlink. If the old name cannot be removed, the new one is withdrawn and the caller finds the
  // file where it was.
  if (::unlink(from.c_str()) != 0) {
    e = errno;
    ::unlink(to.c_str());
    return e;
  }
  return 0;
}

std::string utc_timestamp_for_name() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  // Sixteen characters from year down to second, so names built from it sort by time.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // stat() follows links, so a dangling link counts as absent. So does a path that cannot be
  // examined, for instance for lack of permission.
  return ::stat(path.c_str(), &st) == 0;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The integer syntax accepted for the port of an old `server` setting:
// blanks around, an optional sign, decimal digits.
bool is_integer_text(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  // At most one sign is removed; "+" alone then fails because is_digits refuses empty text.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return is_digits(s);
}

bool is_valid_ipv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_valid_ipv6(const std::string& s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A DNS host name: dot-separated labels of letters, digits, '-' and '_'
// (1 to 63 characters, not beginning or ending with '-'), at most 253
// characters.  A name whose last label is all digits must be an IPv4
// address.
bool is_valid_host_name(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view label(s.data() + start, (dot == std::string::npos ? s.size() : dot) - start);
    // The empty-label test also refuses leading, doubled and trailing dots: after a final dot the
    // loop runs once more with nothing left.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (is_digits(last)) return is_valid_ipv4(s);
  return true;
}

std::optional<int> parse_port(std::string_view s) {
  // Five digits at most keep the sum in an int, and signs and blanks are refused, unlike in
  // is_integer_text. Port 0 is accepted.
  if (!is_digits(s) || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) port = port * 10 + (c - '0');
  if (port > 65535) return std::nullopt;
  return port;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  return "";
}

std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::size_t slash = path.find('/');
  // For "~user/x" the slash is at 5, so four characters from index 1 give "user"; a bare "~" or
  // "~/x" gives an empty name, meaning the current user.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  std::string home;
  if (user.empty()) {
    home = home_directory();
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    // For an unknown user the call can return 0 with a null result, so both are tested. An unknown
    // user leaves home empty and the path comes back unexpanded.
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result) == 0 && result)
      home = result->pw_dir;
  }
  if (home.empty()) return path;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + rest;
}

std::string strip_trailing_separators(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// SimpleConfig

SimpleConfig::SimpleConfig(const json& options, ReadUserConfig read_user_config_function,
                           UserDirFunc user_dir_function)
    : Logger("simple_config.SimpleConfig") {
  // The order of the steps matters: the directory must be known before the file is read, and the
  // upgrades must be done before dependent keys and the display unit are looked up.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // 1. A private copy of the options.
  if (options.is_null()) {
    cmdline_options_ = json::object();
  } else if (options.is_object()) {
    cmdline_options_ = options;
  } else {
    throw ValueError("config options must be a map");
  }
  // get() prefers the command line, so a version left here would hide the one in the file and the
  // wrong upgrades would be chosen.
  cmdline_options_.erase("config_version");
  user_config_ = json::object();

  // 2. The data directory (only the command line counts here).
  if (!user_dir_function) user_dir_function = [] { return user_dir(); };
  path_ = choose_data_directory(user_dir_function);

  // 3. The file.
  if (!read_user_config_function) read_user_config_function = read_user_config;
  json read = read_user_config_function(path_);
  user_config_ = read.is_object() ? std::move(read) : json::object();
  if (user_config_.empty()) {
    detect_unreadable_config_file();
    user_config_ = json::object();
    // Without a version the map would count as version 1, and a fresh configuration would be sent
    // through the upgrades and saved.
    user_config_["config_version"] = FINAL_CONFIG_VERSION;
  }

  // 4. The old name of auto_connect on the command line.
  rename_config_keys(cmdline_options_, "auto_cycle", "auto_connect", true);

  // 5. Upgrades.
  if (get_config_version() < FINAL_CONFIG_VERSION) upgrade_config();

  // 6. Dependent keys.
  check_dependent_keys();

  // 7. Display unit.
  auto dp = as_int32(get("decimal_point", 8));
  // The fallback changes just the cached value; an unusable entry stays in the map as it was read.
  decimal_point_ = (dp && is_valid_decimal_point(*dp)) ? *dp : 8;
  json nz = get("num_zeros", 0);
  std::optional<int> zeros = as_int32(nz);
  if (!zeros && nz.is_string()) {
    const std::string& s = nz.get_ref<const std::string&>();
    // Nine characters at most keep std::stoi in range: the largest text accepted is 999999999.
    if (is_integer_text(s) && s.size() < 10) zeros = std::stoi(s);
  }
  num_zeros_ = zeros ? std::max(0, *zeros) : 0;
}

SimpleConfig::~SimpleConfig() = default;

std::string SimpleConfig::choose_data_directory(const UserDirFunc& user_dir_function) {
  std::string path;
  json given = get("vantorel_path");
  if (given.is_string() && !given.get_ref<const std::string&>().empty()) {
    path = given.get<std::string>();
  } else {
    std::optional<std::string> dir = user_dir_function();
    if (!dir || dir->empty())
      throw VantorelError(
          "No data directory: set VANTORELDIR or HOME, or give one with -D/--dir");
    path = *dir;
  }
  // make_dir creates a single level, so the base directory has to exist before the network
  // subdirectory is made in it.
  make_dir(path, false);
  // The first true flag wins in the order testnet, regtest, simnet. With base "/data" and regtest
  // set, the result is "/data/regtest"; with none set it stays "/data".
  const char* sub = nullptr;
  if (truthy(get("testnet")))
    sub = "testnet";
  else if (truthy(get("regtest")))
    sub = "regtest";
  else if (truthy(get("simnet")))
    sub = "simnet";
  if (sub) {
    path = (fs::path(path) / sub).string();
    make_dir(path, false);
  }
  logger().info("vantorel directory " + path);
  return path;
}

void SimpleConfig::detect_unreadable_config_file() {
  // The reader gave nothing.  A missing file or an empty object is fine;
  // anything else that is there must not be overwritten by defaults.
  std::string file = (fs::path(path_) / "config").string();
  struct stat st {};
  // lstat() sees the link itself, so a dangling link counts as something that is there and is then
  // flagged when reading it fails.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    config_file_unreadable_ = true;  // cannot even tell whether it is there
    return;
  }
  std::string text;
  // The flag makes the next save move the file aside before it writes.
  if (read_file(file, text) != 0 || !parse_config_text(text)) config_file_unreadable_ = true;
}

void SimpleConfig::move_unreadable_config_aside() {
  std::string file = (fs::path(path_) / "config").string();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
    config_file_unreadable_ = false;  // gone meanwhile; nothing to keep
    return;
  }
  // The time in the name keeps the copies of different days apart; a counter from 1 to 999 is
  // added when the name is taken.
  std::string base = file + ".corrupt-" + utc_timestamp_for_name();
  for (int i = 0; i < 1000; ++i) {
    std::string target = i == 0 ? base : fmt::format("{}.{}", base, i);
    int e = rename_noreplace(file, target);
    if (e == 0) {
      logger().warning(fmt::format(
          "config file {} could not be read; moved it to {} and starting from defaults", file,
          target));
      config_file_unreadable_ = false;
      return;
    }
    // The file vanished between the lstat() above and the rename, so nothing is left to preserve.
    if (e == ENOENT) {
      config_file_unreadable_ = false;
      return;
    }
    // EEXIST just means that the next name is to be tried; other errors end the attempt, and the
    // save with it.
    if (e != EEXIST) throw_fs_error(e, "Cannot move aside the unreadable config file", file);
  }
  throw_fs_error(EEXIST, "Cannot move aside the unreadable config file", file);
}

json SimpleConfig::get(const std::string& key, const json& default_value) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = cmdline_options_.find(key);
  // A null on the command line counts as "not given" and the user map is asked next. The result is
  // a copy taken under the lock, so later changes do not reach it.
  if (it != cmdline_options_.end() && !it->is_null()) return *it;
  auto jt = user_config_.find(key);
  if (jt != user_config_.end() && !jt->is_null()) return *jt;
  return default_value;
}

bool SimpleConfig::get_bool(const std::string& key, bool default_value) const {
  json v = get(key);
  // No conversion takes place: a stored 1 or "true" is not a boolean and yields the default.
  return v.is_boolean() ? v.get<bool>() : default_value;
}

long long SimpleConfig::get_int(const std::string& key, long long default_value) const {
  auto v = as_integer(get(key));
  return v ? *v : default_value;
}

std::string SimpleConfig::get_string(const std::string& key,
                                     const std::string& default_value) const {
  json v = get(key);
  return v.is_string() ? v.get<std::string>() : default_value;
}

bool SimpleConfig::set_key(const std::string& key, const json& value, bool save) {
  if (!is_modifiable(key)) {
    logger().warning(fmt::format("not changing config key '{}' set on the command line", key));
    return false;
  }
  // A trial serialization, so that a value that cannot be written is refused before it enters the
  // map, where it would make later saves fail.
  try {
    (void)json_dumps(json(key));
    (void)json_dumps(value);
  } catch (const std::exception&) {
    // The value may be a secret: it is never logged.
    logger().info(fmt::format("json error: cannot save '{}'", key));
    return false;
  }
  set_key_in_user_config(key, value, save);
  return true;
}

// Skips the is_modifiable check made by set_key. The upgrade steps need this to convert an entry
// of the file even when the command line sets the same key. A null value removes the entry.
void SimpleConfig::set_key_in_user_config(const std::string& key, const json& value, bool save) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (value.is_null())
    user_config_.erase(key);
  else
    user_config_[key] = value;
  if (save) save_user_config();
}

bool SimpleConfig::is_modifiable(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Presence alone counts here: a key given as null on the command line cannot be changed either,
  // although get() passes over it.
  return !cmdline_options_.contains(key) && !not_modifiable_keys_.count(key);
}

void SimpleConfig::make_key_not_modifiable(const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  not_modifiable_keys_.insert(key);
}

void SimpleConfig::save_user_config() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // With this option changes still take effect in memory, but nothing reaches the disk.
  if (truthy(get("forget_config"))) return;
  if (path_.empty()) return;
  JsonWriteOptions opts;
  opts.indent = 4;
  opts.sort_keys = true;
  opts.decimals_as_text = false;  // numbers stay numbers across a round trip
  // The text is complete before any file is touched, so a serialization failure leaves the
  // existing file as it is.
  std::string text = json_dumps(user_config_, opts);
  fs::path file = fs::path(path_) / "config";
  try {
    // Has to precede the write, which would otherwise replace the very file that could not be
    // read.
    if (config_file_unreadable_) move_unreadable_config_aside();
    atomic_write_file(file, text, 0600);
  } catch (const FileSystemError& e) {
    // The data directory was deleted while running: skip the save.
    if ((e.code() == ENOENT || e.code() == ENOTDIR) && !path_exists(path_)) return;
    // ENOENT with the data directory still in place is a real failure and is passed on like the
    // others.
    throw;
  }
}

json SimpleConfig::cmdline_options() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return cmdline_options_;
}

json SimpleConfig::user_config() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return user_config_;
}

void SimpleConfig::rename_config_keys(json& config, const std::string& old_key,
                                      const std::string& new_key, bool deprecation_warning) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!config.contains(old_key)) return;
  // When both keys are present the new one keeps its value and the old one is just dropped.
  if (!config.contains(new_key)) {
    config[new_key] = config[old_key];
    if (deprecation_warning)
      logger().warning(fmt::format(
          "Note that the {} variable has been deprecated. You should use {} instead.", old_key,
          new_key));
  }
  config.erase(old_key);
}

int SimpleConfig::get_config_version() const {
  // A file without a version counts as the oldest layout, version 1.
  json v = get("config_version", 1);
  std::optional<int> version = as_int32(v);
  if (!version) {
    logger().warning("config version is not an integer; reading the file as version 1");
    return 1;
  }
  if (*version > FINAL_CONFIG_VERSION)
    logger().warning(fmt::format("config version ({}) is higher than latest ({})", *version,
                                 FINAL_CONFIG_VERSION));
  return *version;
}

// Tells an upgrade step whether to run: false when the map is already past it, an exception when
// an earlier step did not bring it far enough. At version 2 the (1, 1) step is skipped and the (2,
// 2) step runs; version 0 is refused.
bool SimpleConfig::is_upgrade_method_needed(int min_version, int max_version) const {
  int cur = get_config_version();
  if (cur > max_version) return false;
  if (cur < min_version)
    throw VantorelError(fmt::format("config upgrade: unexpected version {} (should be {}-{})", cur,
                                    min_version, max_version));
  return true;
}

void SimpleConfig::upgrade_config() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  logger().info("upgrading config");
  // Keep ascending order: each step checks for the version that the one before it has recorded.
  convert_version_2();
  convert_version_3();
  set_key("config_version", FINAL_CONFIG_VERSION, true);
}

void SimpleConfig::convert_version_2() {
  if (!is_upgrade_method_needed(1, 1)) return;
  rename_config_keys(user_config_, "auto_cycle", "auto_connect", false);
  // "host:port:protocol" becomes "host:port:s".
  json server = user_config_.contains("server") ? user_config_["server"] : json();
  bool rewritten = false;
  if (server.is_string()) {
    // Refers to the local copy, so it stays valid when the entry in user_config_ is replaced
    // below.
    const std::string& s = server.get_ref<const std::string&>();
    std::size_t c2 = s.rfind(':');
    // Splitting from the right keeps a host with colons whole. The test for 0 stops c2 - 1 from
    // wrapping round when the text begins with its last colon. For "host:50002:t" the colons are
    // at 4 and 10, and the result is "host:50002:s".
    std::size_t c1 = (c2 == std::string::npos || c2 == 0) ? std::string::npos : s.rfind(':', c2 - 1);
    if (c2 != std::string::npos && c1 != std::string::npos) {
      std::string host = s.substr(0, c1);
      std::string port = s.substr(c1 + 1, c2 - c1 - 1);
      std::string protocol = s.substr(c2 + 1);
      if ((protocol == "s" || protocol == "t") && is_integer_text(port)) {
        set_key_in_user_config("server", host + ":" + port + ":s", true);
        rewritten = true;
      }
    }
  }
  // A server that is not text or does not have the expected form is removed rather than carried
  // over.
  if (!rewritten) set_key_in_user_config("server", nullptr, true);
  // Recorded last: if the upgrade stops earlier, the file still says 1 and the step runs again at
  // the next start, where an already converted server comes out unchanged.
  set_key("config_version", 2, true);
}

void SimpleConfig::convert_version_3() {
  if (!is_upgrade_method_needed(2, 2)) return;
  auto it = user_config_.find("base_unit");
  if (it != user_config_.end() && it->is_string()) {
    // Copied out before the entry is erased on the next line, which invalidates the iterator.
    std::string unit = lower_ascii(it->get<std::string>());
    set_key_in_user_config("base_unit", nullptr, true);
    // Stays null for a unit not listed below, and storing null removes decimal_point, so the
    // default applies.
    json dp;
    if (unit == "ltc")
      dp = 8;
    else if (unit == "mltc")
      dp = 5;
    else if (unit == "ultc" || unit == "bits")
      dp = 2;
    else if (unit == "sat")
      dp = 0;
    set_key_in_user_config("decimal_point", dp, true);
  }
  set_key("config_version", 3, true);
}

void SimpleConfig::check_dependent_keys() {
  if (truthy(get("serverfingerprint"))) {
    if (!truthy(get("server")))
      throw VantorelError("config key 'serverfingerprint' requires 'server' to also be set");
    // From here on set_key refuses to change the server, so the fingerprint cannot end up paired
    // with another one.
    make_key_not_modifiable("server");
  }
}

std::string SimpleConfig::get_wallet_path(bool use_gui_last_wallet) const {
  std::string wallet_path = get_string("wallet_path");
  // An absolute wallet_path replaces cwd entirely when joined this way; a relative one is taken
  // from cwd.
  if (!wallet_path.empty()) return (fs::path(get_string("cwd")) / wallet_path).string();
  if (use_gui_last_wallet) {
    std::string last = get_string("gui_last_wallet");
    if (!last.empty() && path_exists(last)) return last;
  }
  // Reports a deleted data directory as such; otherwise it would show up as a failure to create
  // "wallets".
  assert_datadir_available(path_);
  std::string dirpath = (fs::path(path_) / "wallets").string();
  make_dir(dirpath, false);
  std::string new_path = (fs::path(dirpath) / "default_wallet").string();
  // The default wallet of the earliest versions.
  std::string old_path = (fs::path(path_) / "vantorel-ltc.dat").string();
  if (path_exists(old_path) && !path_exists(new_path)) {
    // Not replacing matters even after the check above, because another process may create the
    // default wallet in between.
    int e = rename_noreplace(old_path, new_path);
    // EEXIST means a default wallet has appeared meanwhile: it is used, and the old file stays
    // where it is.
    if (e != 0 && e != EEXIST) throw_fs_error(e, "Cannot move the legacy wallet file", old_path);
  }
  return new_path;
}

void SimpleConfig::save_last_wallet(const std::string& wallet_storage_path) {
  // A wallet_path in either map already decides the wallet, so the last one opened is not
  // remembered then.
  if (get("wallet_path").is_null()) set_key("gui_last_wallet", wallet_storage_path);
}

void SimpleConfig::remove_from_recently_open(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  json recent = get("recently_open", json::array());
  if (!recent.is_array()) return;
  json kept = json::array();
  bool found = false;
  for (const auto& item : recent) {
    // Removes the first match alone; later duplicates and entries that are not text are kept in
    // their order.
    if (!found && item.is_string() && item.get_ref<const std::string&>() == path)
      found = true;
    else
      kept.push_back(item);
  }
  if (found) set_key("recently_open", kept);
}

int SimpleConfig::get_session_timeout() const {
  auto v = as_int32(get("session_timeout", 300));
  return v ? *v : 300;
}

void SimpleConfig::set_session_timeout(int seconds) {
  logger().info(fmt::format("session timeout -> {} seconds", seconds));
  set_key("session_timeout", seconds);
}

std::string SimpleConfig::get_video_device() const {
  std::string device = get_string("video_device", "default");
  // Callers get an empty string for the default device, whether it was set explicitly or not at
  // all.
  if (device == "default") device.clear();
  return device;
}

// Sufficient for results of parse_netaddress, which lets a colon into host just for a bracketed
// IPv6 address and stores it without the brackets.
bool SimpleConfig::NetAddress::is_ipv6() const { return host.find(':') != std::string::npos; }

std::string SimpleConfig::NetAddress::to_string() const {
  if (is_ipv6()) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<SimpleConfig::NetAddress> SimpleConfig::parse_netaddress(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  // The last colon separates the port: "[::1]:8080" splits into "[::1]" and "8080". An unbracketed
  // "::1" splits too, but is refused below because its host part still has a colon.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    std::string inner(host.substr(1, host.size() - 2));
    if (!is_valid_ipv6(inner)) return std::nullopt;
    return NetAddress{inner, *port};
  }
  std::string h(host);
  if (h.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
  // An empty host, as in ":8080", fails both tests.
  if (!is_valid_ipv4(h) && !is_valid_host_name(h)) return std::nullopt;
  return NetAddress{h, *port};
}

std::optional<SimpleConfig::NetAddress> SimpleConfig::get_netaddress(const std::string& key) const {
  json v = get(key);
  if (!v.is_string()) return std::nullopt;
  return parse_netaddress(v.get_ref<const std::string&>());
}

std::shared_ptr<boost::asio::ssl::context> SimpleConfig::get_ssl_context() const {
  std::string keyfile = get_string("ssl_keyfile");
  std::string certfile = get_string("ssl_certfile");
  // A null pointer means that TLS is not configured; one of the two files alone is not enough.
  if (keyfile.empty() || certfile.empty()) return nullptr;
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // Turns off SSL 2 and 3 and TLS 1.0 and 1.1, so a client has to speak TLS 1.2 or newer.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use);
  ctx->use_certificate_chain_file(certfile);
  // Loaded after the certificate, so that OpenSSL can check that the two belong together. Both
  // calls throw on failure.
  ctx->use_private_key_file(keyfile, ssl::context::pem);
  return ctx;
}

std::string SimpleConfig::format_amount(const Amount& x, bool is_diff, bool whitespaces) const {
  return format_satoshis(x, num_zeros(), get_decimal_point(), std::nullopt, is_diff, whitespaces);
}

std::string SimpleConfig::format_amount_and_units(const Amount& x) const {
  return format_amount(x) + " " + get_base_unit();
}

std::string SimpleConfig::get_base_unit() const {
  // The decimal point is always one of the units (checked when read).
  return decimal_point_to_base_unit_name(get_decimal_point());
}

bool SimpleConfig::set_base_unit(const std::string& unit) {
  // Converted before anything changes, so an unknown name throws with the old unit still in force.
  const int dp = base_unit_name_to_decimal_point(unit);  // UnknownBaseUnit
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The cached value follows only when the setting was accepted; with decimal_point fixed on the
  // command line, display and setting stay as they were.
  if (!set_key("decimal_point", dp, true)) return false;
  decimal_point_ = dp;
  return true;
}

std::string SimpleConfig::format_fee_rate(const Decimal& fee_per_kb) const {
  // The rate is per 1000 bytes, so moving the point by three gives it per byte: 12345 becomes
  // 12.345.
  return format_fee_satoshis(fee_per_kb.scaleb(-3), num_zeros()) + " sat/byte";
}

bool SimpleConfig::set_num_zeros(int n) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!set_key("num_zeros", n)) return false;
  // The same lower bound as in the constructor, so a negative n displays like 0.
  num_zeros_ = std::max(0, n);
  return true;
}

// ---------------------------------------------------------------------------
// Module functions

json read_user_config(const std::optional<std::string>& path) {
  if (!path || path->empty()) return json::object();
  std::string file = (fs::path(*path) / "config").string();
  struct stat st {};
  // A missing file is normal at a first start and gives no warning. Other errors go on to
  // read_file, which fails in turn and leads to the warning below.
  if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return json::object();
  std::string text;
  if (read_file(file, text) != 0 || !nlohmann::json::accept(text)) {
    module_logger().warning("Cannot read config file. " + file);
    // Looks the same to the caller as a missing file; the constructor tells them apart afterwards
    // with detect_unreadable_config_file.
    return json::object();
  }
  json result = json_decode(std::string_view(text));
  if (!result.is_object()) return json::object();
  return result;
}

std::optional<std::string> user_dir() {
  const char* dir = std::getenv("VANTORELDIR");
  if (dir && *dir) return std::string(dir);
#ifdef _WIN32
  const char* appdata = std::getenv("APPDATA");
  if (appdata && *appdata) return (fs::path(appdata) / "Vantorel-LTC").string();
  const char* local = std::getenv("LOCALAPPDATA");
  if (local && *local) return (fs::path(local) / "Vantorel-LTC").string();
  return std::nullopt;
#else
  std::string home = home_directory();
  // No guess is made without a home directory; choose_data_directory turns the missing value into
  // an error for the user.
  if (home.empty()) return std::nullopt;
  return (fs::path(home) / ".vantorel-ltc").string();
#endif
}

std::string get_headers_dir(const SimpleConfig& config) { return config.path(); }

std::optional<std::string> get_backup_dir(const SimpleConfig& config) {
  std::string dir = config.get_string("backup_dir");
  if (dir.empty()) return std::nullopt;
  return dir;
}

std::string program_dir() {
  std::error_code ec;
  // The link names the running executable itself, whatever the working directory or PATH. Where it
  // cannot be read, the empty result sends resource_dir to its built-in directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

std::string resource_dir() {
  // Worked out once, at the first call, and kept for the life of the process; directories created
  // later are not noticed.
  static const std::string dir = [] {
    std::string own = program_dir();
    if (!own.empty()) {
      std::error_code ec;
      // Either directory next to the executable is enough to take the resources from there instead
      // of the built-in location.
      if (fs::is_directory(fs::path(own) / "data", ec) ||
          fs::is_directory(fs::path(own) / "wordlist", ec))
        return own;
    }
    return std::string(VANTOREL_RESOURCE_DIR);
  }();
  return dir;
}

std::string resource_path(std::initializer_list<std::string> parts) {
  fs::path p(resource_dir());
  for (const auto& part : parts) p /= part;
  return p.string();
}

std::string standardize_path(const std::string& path) {
  fs::path p(expand_user(path));
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  // Works on the text alone and before links are resolved, so "a/link/../b" becomes "a/b" wherever
  // the link points.
  abs = abs.lexically_normal();
  // Resolves links in the part of the path that exists and keeps the rest, so the path of a file
  // not yet created can be standardized too.
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs;
  return strip_trailing_separators(resolved.string());
}

void make_dir(const std::string& path, bool allow_symlink) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw_fs_error(ENOTDIR, "Not a directory", path);
    // An existing directory, also one reached through a link, is accepted with its mode unchanged.
    return;
  }
  int e = errno;
  if (e != ENOENT) throw_fs_error(e, "Cannot access directory", path);
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (!allow_symlink) throw VantorelError("Dangling link: " + path);
  }
  if (::mkdir(path.c_str(), 0700) != 0) throw_fs_error(errno, "Cannot create directory", path);
  // The umask can remove bits from the mode given to mkdir(), so the mode is set once more.
  if (::chmod(path.c_str(), 0700) != 0) throw_fs_error(errno, "Cannot set mode of directory", path);
}

void assert_datadir_available(const std::string& path) {
  if (path_exists(path)) return;
  throw FileSystemError(ENOENT, "Vantorel datadir does not exist. Was it deleted while running?\n"
                                "Should be at " + path);
}

void assert_file_in_datadir_available(const std::string& path, const std::string& datadir) {
  if (path_exists(path)) return;
  // A missing data directory is the better explanation for a missing file, so its error takes
  // precedence.
  assert_datadir_available(datadir);
  throw FileSystemError(ENOENT, "Cannot find file but datadir is there.\nShould be at " + path);
}

std::string get_new_wallet_name(const std::string& folder) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) throw_fs_error(ec.value(), "Cannot list directory", folder);
  for (; it != end; it.increment(ec)) {
    if (ec) throw_fs_error(ec.value(), "Cannot list directory", folder);
    names.insert(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop at once;
  // the error is seen here, not inside the loop.
  if (ec) throw_fs_error(ec.value(), "Cannot list directory", folder);
  // Takes the lowest free number: with wallet_1 and wallet_3 present the answer is wallet_2. The
  // name is not reserved, so a file created after the listing can still take it.
  for (unsigned long long i = 1;; ++i) {
    std::string name = fmt::format("wallet_{}", i);
    if (!names.count(name)) return name;
  }
}

void test_read_write_permissions(const std::string& path) {
  // There may be a file at `path`: it is only read, never written.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_fs_error(errno, "Cannot read file", path);
    char c;
    ssize_t n;
    // One byte is read because a successful open does not prove that reading works; an empty file
    // returns 0 and passes.
    do n = ::read(fd, &c, 1);
    while (n < 0 && errno == EINTR);
    int e = errno;
    ::close(fd);
    if (n < 0) throw_fs_error(e, "Cannot read file", path);
  }
  // The process id keeps two running instances from using the same test file.
  const std::string temp = fmt::format("{}.tmptest.{}", path, ::getpid());
  const std::string echo = "fs r/w test";
  // O_NOFOLLOW makes the open fail on a link of that name, so the truncation cannot hit a file
  // elsewhere.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_fs_error(errno, "Cannot write file", temp);
  ssize_t written = ::write(fd, echo.data(), echo.size());
  int e = errno;
  // close() can report a delayed write error. It counts only if the write itself succeeded, so
  // that the first error is the one reported.
  if (::close(fd) != 0 && written >= 0) {
    e = errno;
    written = -1;
  }
  if (written != static_cast<ssize_t>(echo.size())) {
    ::unlink(temp.c_str());
    // A short write sets no errno, hence EIO in that case.
    throw_fs_error(written < 0 ? e : EIO, "Cannot write file", temp);
  }
  std::string echo2;
  e = read_file(temp, echo2);
  // The test file is removed whether or not reading worked, and an earlier read error is not
  // overwritten.
  if (::unlink(temp.c_str()) != 0 && e == 0) e = errno;
  if (e != 0) throw_fs_error(e, "Cannot read back file", temp);
  if (echo2 != echo) throw FileSystemError(EIO, "echo sanity-check failed");
}

void ensure_sparse_file(const std::string& path) {
  // Only Windows needs files marked sparse; elsewhere holes come for free.
  (void)path;
}

// Writes a temporary file, syncs it and renames it over the target, so a reader sees the old
// content or the whole new one. Up to the rename a failure leaves the target untouched.
void atomic_write_file(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path target = path;
  {
    // Follow a symlink to an existing file, so that the link stays.
    std::error_code ec;
    // A dangling link is not followed; the rename then replaces the link itself with the new file.
    if (fs::is_symlink(target, ec) && fs::exists(target, ec)) {
      fs::path resolved = fs::canonical(target, ec);
      if (!ec) target = resolved;
    }
  }
  // The temporary file goes beside the target because rename() does not work across file systems.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = (dir / fmt::format(".{}.tmp-{}-{:016x}", name, ::getpid(), rng())).string();
    // O_EXCL guarantees a newly created file, so one left by another writer is not reused; a name
    // clash draws another random name, up to 100 times.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) throw_fs_error(errno, "Cannot create temporary file for", target.string());

  // Removes the temporary file and throws, so code after a call to it is not reached. The errno
  // value is passed as an argument before close() and unlink() can change it.
  auto fail = [&](int code, const char* what) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw_fs_error(code, what, target.string());
  };
  // The mode must not depend on the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail(errno, "Cannot set mode of");
  std::size_t off = 0;
  // write() may take fewer bytes than asked, so the loop goes on from off; empty data skips it and
  // leaves an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "Cannot write");
    }
    off += static_cast<std::size_t>(n);
  }
  // Must come before the rename, or a crash could leave the final name pointing to content that
  // never reached the disk.
  if (::fsync(fd) != 0) fail(errno, "Cannot sync");
  int rc = ::close(fd);
  // Tells fail() that the descriptor is already closed; closing it twice could hit one opened
  // meanwhile by another thread.
  fd = -1;
  if (rc != 0) fail(errno, "Cannot write");
  if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno, "Cannot replace");

  // The rename is itself a change to the directory and needs its own sync to survive a crash. An
  // exception from here on means that the new content is in place but may not be durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw_fs_error(errno, "Cannot sync directory of", target.string());
  // Some file systems do not support syncing a directory and answer with these codes, which is not
  // treated as a failure.
  if (::fsync(dfd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    int e = errno;
    ::close(dfd);
    throw_fs_error(e, "Cannot sync directory of", target.string());
  }
  ::close(dfd);
}

}  // namespace vantorel
