// The configuration of the process: command-line options over the user's
// file "config" in the data directory, the data directory itself, and the
// helpers for the files in it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/json.h"
#include "core/logging.h"

namespace vantorel {

inline constexpr int FINAL_CONFIG_VERSION = 3;

class SimpleConfig : public Logger {
 public:
  using ReadUserConfig = std::function<json(const std::optional<std::string>& path)>;
  using UserDirFunc = std::function<std::optional<std::string>()>;

  // `options`: the options map of the command line (a JSON object).
  explicit SimpleConfig(const json& options = json::object(), ReadUserConfig read_user_config = {},
                        UserDirFunc user_dir = {});
  ~SimpleConfig() override;

  // Command-line value when present and not null, else the file's, else
  // `default_value`.
  json get(const std::string& key, const json& default_value = nullptr) const;
  // Typed shortcuts over get().
  bool get_bool(const std::string& key, bool default_value) const;
  long long get_int(const std::string& key, long long default_value) const;
  std::string get_string(const std::string& key, const std::string& default_value = "") const;

  // Null removes the key from the file.  Refused (with a warning, returning
  // false) when the key is not modifiable or the value cannot be encoded.
  bool set_key(const std::string& key, const json& value, bool save = true);
  bool is_modifiable(const std::string& key) const;
  void make_key_not_modifiable(const std::string& key);
  void save_user_config();

  const std::string& path() const { return path_; }  // the data directory
  json cmdline_options() const;
  json user_config() const;

  std::string get_wallet_path(bool use_gui_last_wallet = false) const;
  void save_last_wallet(const std::string& wallet_storage_path);
  void remove_from_recently_open(const std::string& path);

  int get_session_timeout() const;
  void set_session_timeout(int seconds);
  std::string get_video_device() const;

  // "host:port" of a setting (host a name, IPv4 or [IPv6]).
  struct NetAddress {
    std::string host;
    int port;
  };
  std::optional<NetAddress> get_netaddress(const std::string& key) const;

  int get_decimal_point() const;
  int num_zeros() const;

 private:
  void upgrade_config();
  void convert_version_2();
  void convert_version_3();
  int get_config_version() const;
  void rename_config_keys(json& config, const std::string& old_key, const std::string& new_key,
                          bool deprecation_warning);

  mutable std::recursive_mutex lock_;
  json cmdline_options_;
  json user_config_;
  std::string path_;
  std::set<std::string> not_modifiable_keys_;
  int decimal_point_ = 8;
  int num_zeros_ = 0;
  // Set when the file existed but could not be read or parsed: it is moved
  // aside (never overwritten) before the next save.
  bool config_file_unreadable_ = false;
};

// The file's map: empty when there is no path or no file; a warning and the
// empty map when it cannot be read or parsed or is not an object.
json read_user_config(const std::optional<std::string>& path);

// Data-directory helpers.
std::optional<std::string> user_dir();
std::string get_headers_dir(const SimpleConfig& config);
std::optional<std::string> get_backup_dir(const SimpleConfig& config);
// A path inside the program's own resource directory (data files, locale).
std::string resource_path(std::initializer_list<std::string> parts);
std::string standardize_path(const std::string& path);
void make_dir(const std::string& path, bool allow_symlink = true);
void assert_datadir_available(const std::string& path);
void assert_file_in_datadir_available(const std::string& path, const std::string& datadir);
std::string get_new_wallet_name(const std::string& folder);
void test_read_write_permissions(const std::string& path);
void ensure_sparse_file(const std::string& path);

// Writes a file atomically: a temporary file created exclusively beside the
// target (mode `mode`), written, flushed and synced, renamed over the
// target, then the directory synced.  A failure leaves the old file intact.
void atomic_write_file(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0600);

}  // namespace vantorel
