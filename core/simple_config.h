// The configuration of the process: command-line options over the user's
// file "config" in the data directory, the data directory itself, and the
// helpers for the files in it.
//
// The data directory is fixed at construction: the option `vantorel_path`
// (given with -D/--dir, or set by the entry point in portable mode) when it
// is a non-empty text, else user_dir(); then the sub-directory "testnet",
// "regtest" or "simnet" (checked in that order) when that option is true on
// the command line.
//
// The file is one JSON object written with indentation 4 and sorted keys,
// mode 0600, atomically (atomic_write_file).  A file that exists but cannot
// be read or parsed, or is not an object, is never overwritten: before the
// first save it is moved aside to "config.corrupt-<UTC time>" beside it and
// the settings start from the defaults.  Settings this program does not know
// are kept as they are.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/logging.h"

namespace boost::asio::ssl {
class context;
}

namespace vantorel {

class Amount;  // core/format.h

inline constexpr int FINAL_CONFIG_VERSION = 3;

// A failure of the operating system on a file or directory.  what() names
// the path; code() is the errno value.
class FileSystemError : public VantorelError {
 public:
  FileSystemError(int code, const std::string& message) : VantorelError(message), code_(code) {}
  int code() const noexcept { return code_; }
  const char* kind() const noexcept override { return "FileSystemError"; }

 private:
  int code_;
};

// One bucket of the mempool fee histogram: a rate in base units per
// virtual byte and the size of the waiting transactions at that rate.
struct FeeHistogramEntry {
  Decimal fee;
  int64_t vsize = 0;
  friend bool operator==(const FeeHistogramEntry&, const FeeHistogramEntry&) = default;
};
// Highest rate first.
using FeeHistogram = std::vector<FeeHistogramEntry>;
// (confirmation target in blocks, rate per kB), in the order stored.
using FeeEstimates = std::vector<std::pair<int64_t, int64_t>>;

// The fee estimates and the histogram as one immutable value.  Writers (the
// network on the event-loop thread, the fee-injection command) publish a new
// snapshot; readers on any thread take one snapshot per operation.
struct FeeState {
  FeeEstimates fee_estimates;
  // (target, time the estimate was stored, seconds since the epoch).
  std::vector<std::pair<int64_t, double>> last_time_fee_estimates;
  // No value until the first histogram arrives.
  std::optional<FeeHistogram> mempool_fees;
  double last_time_fee_estimates_requested = 0;

  std::optional<int64_t> estimate(int64_t target) const;
};

// A fee slider: its highest position, the current position and the rate
// there (no value when the estimates it needs are missing).
struct FeeSlider {
  int64_t max_pos = 0;
  int64_t pos = 0;
  std::optional<int64_t> fee_rate;
  friend bool operator==(const FeeSlider&, const FeeSlider&) = default;
};

class SimpleConfig : public Logger {
 public:
  // Reads the file "config" of a data directory (nullopt: no directory).
  using ReadUserConfig = std::function<json(const std::optional<std::string>& path)>;
  using UserDirFunc = std::function<std::optional<std::string>()>;

  // `options`: the options map of the command line (a JSON object; null is
  // taken as empty).  Empty functions mean read_user_config and user_dir.
  // Throws when there is no data directory, when it cannot be created, for
  // "Dangling link: <path>", for an upgrade from an unexpected version, and
  // for "config key 'serverfingerprint' requires 'server' to also be set".
  explicit SimpleConfig(const json& options = json::object(), ReadUserConfig read_user_config = {},
                        UserDirFunc user_dir = {});
  ~SimpleConfig() override;

  // Command-line value when present and not null, else the file's (a null
  // stored in the file counts as absent), else `default_value`.
  json get(const std::string& key, const json& default_value = nullptr) const;
  // Typed shortcuts over get(): a value of another type gives the default
  // (get_bool takes only true/false, get_int only integers, get_string only
  // texts).
  bool get_bool(const std::string& key, bool default_value) const;
  long long get_int(const std::string& key, long long default_value) const;
  std::string get_string(const std::string& key, const std::string& default_value = "") const;

  // Null removes the key from the file.  Refused (with a warning, returning
  // false, nothing changed) when the key is not modifiable or the key or
  // value cannot be encoded.  With `save`, writes the file; a failing write
  // throws.
  bool set_key(const std::string& key, const json& value, bool save = true);
  // True when the key is neither on the command line nor pinned.
  bool is_modifiable(const std::string& key) const;
  void make_key_not_modifiable(const std::string& key);
  // Writes the file; does nothing with `forget_config` or when the data
  // directory has gone.  Throws FileSystemError when the write fails.
  void save_user_config();

  const std::string& path() const { return path_; }  // the data directory
  json cmdline_options() const;
  json user_config() const;

  // `wallet_path` joined to `cwd`; else, when asked, an existing
  // `gui_last_wallet`; else "wallets/default_wallet" in the data directory
  // (a legacy "vantorel-ltc.dat" there is moved to it when it is missing).
  std::string get_wallet_path(bool use_gui_last_wallet = false) const;
  // Stores the wallet's storage path as `gui_last_wallet` unless a
  // `wallet_path` was given.
  void save_last_wallet(const std::string& wallet_storage_path);
  void remove_from_recently_open(const std::string& path);

  int get_session_timeout() const;
  void set_session_timeout(int seconds);
  // The camera for QR scanning; "default" is returned as "".
  std::string get_video_device() const;

  // "host:port" of a setting (host a name, IPv4 or [IPv6]; blanks around the
  // text are ignored).  No value when unset, not a text, or malformed.
  struct NetAddress {
    std::string host;  // an IPv6 address without its brackets
    int port;
    bool is_ipv6() const;
    std::string to_string() const;  // "[::1]:80" for IPv6
  };
  std::optional<NetAddress> get_netaddress(const std::string& key) const;
  static std::optional<NetAddress> parse_netaddress(std::string_view text);

  // A server-side TLS context with the certificate chain of `ssl_certfile`
  // and the private key of `ssl_keyfile`, when both are set; else null.
  // Errors of the TLS library (missing file, key not matching) propagate as
  // boost::system::system_error.
  std::shared_ptr<boost::asio::ssl::context> get_ssl_context() const;

  // Amounts in the configured unit (`decimal_point`, `num_zeros`): see
  // format_satoshis in core/format.h.
  std::string format_amount(const Amount& x, bool is_diff = false, bool whitespaces = false) const;
  // format_amount, a blank and the unit name ("1.5 LTC").
  std::string format_amount_and_units(const Amount& x) const;
  // "LTC", "mLTC", "uLTC" or "sat".
  std::string get_base_unit() const;
  // Sets and saves `decimal_point` for one of the unit names; UnknownBaseUnit
  // for any other.  False, with nothing changed, when the setting is refused
  // (given on the command line).
  bool set_base_unit(const std::string& unit);
  int get_decimal_point() const { return decimal_point_.load(); }
  int num_zeros() const { return num_zeros_.load(); }
  // Sets and saves `num_zeros` (false, nothing changed, when refused).
  bool set_num_zeros(int n);
  // A rate per kB as a rate per byte (format_fee_satoshis with num_zeros)
  // followed by " sat/byte".
  std::string format_fee_rate(const Decimal& fee_per_kb) const;

  // ---- Fee policy (core/fee_policy.cpp; constants in core/fee_policy.h).
  // Rates are base units per 1000 virtual bytes unless a name says per
  // byte.  Every method below reads one snapshot of the fee state.

  // The current snapshot of the estimates and the histogram.
  std::shared_ptr<const FeeState> fee_state() const;
  FeeEstimates fee_estimates() const;
  std::optional<FeeHistogram> mempool_fees() const;
  // Stores (or replaces, keeping its place) the estimate of a target and
  // the time it was stored (`now`, default: the system clock).
  void update_fee_estimates(int64_t target, int64_t fee_per_kb, std::optional<double> now = std::nullopt);
  // Replaces the estimates as a whole (the times are kept).
  void set_fee_estimates(FeeEstimates estimates);
  void set_mempool_fees(std::optional<FeeHistogram> histogram);
  // More than 60 s since requested_fee_estimates() was last called.
  bool is_fee_estimates_update_required(std::optional<double> now = std::nullopt) const;
  void requested_fee_estimates(std::optional<double> now = std::nullopt);

  // The rate to pay: always FEERATE_REGTEST_HARDCODED on regtest; else, by
  // mode (`dyn`, `mempool`: the settings when absent), a slider fraction
  // `fee_level` (clamped to 0..1; ValueError for NaN) taken to the nearest
  // position (halves to even), or the configured position, or in static
  // mode the setting `fee_per_kb`.  No value when the needed estimates are
  // missing.
  std::optional<int64_t> fee_per_kb(std::optional<bool> dyn = std::nullopt,
                                    std::optional<bool> mempool = std::nullopt,
                                    const std::optional<Decimal>& fee_level = std::nullopt) const;
  // fee_per_kb() / 1000, exact.
  std::optional<Decimal> fee_per_byte() const;
  // The fee for `size` virtual bytes at fee_per_kb(); without a rate the
  // fallback static rate when allowed, else NoDynamicFeeEstimates.
  int64_t estimate_fee(int64_t size, bool allow_fallback_to_static_rates = false) const;
  // quantize_feerate(rate / 1000) x size, rounded half to even.
  static int64_t estimate_fee_for_feerate(const Decimal& fee_per_kb, int64_t size);

  // ETA slider position (clamped to 0..4; 4 is the next block) to a rate.
  std::optional<int64_t> eta_to_fee(int64_t slider_pos) const;
  // The estimate for a number of blocks (for 1: the 2-block estimate plus
  // half of it), limited to FEERATE_DEFAULT_RELAY..FEERATE_MAX_DYNAMIC.
  std::optional<int64_t> eta_target_to_fee(int64_t num_blocks) const;
  // Mempool slider position (clamped to 0..6) to a rate.
  std::optional<int64_t> depth_to_fee(int64_t slider_pos) const;
  // The rate (per kB, limited like eta_target_to_fee) that puts a
  // transaction within `target` virtual bytes of the mempool tip.
  std::optional<int64_t> depth_target_to_fee(int64_t target) const;
  // The depth from the tip of a rate per byte (counting the first bucket at
  // or below it); no value without a histogram.
  std::optional<int64_t> fee_to_depth(const Decimal& target_fee) const;
  // The confirmation target whose rate is nearest to a rate per kB; -1
  // (low fee) below half the 25-block estimate, or when nothing is known.
  int64_t fee_to_eta(const Decimal& fee_per_kb) const;
  static int64_t eta_target(int64_t slider_pos);
  static int64_t depth_target(int64_t slider_pos);
  // min(4, `fee_level`) and min(6, `depth_level`).
  int64_t get_fee_level() const;
  int64_t get_depth_level() const;
  FeeSlider get_fee_slider(bool dyn, bool mempool) const;
  // FEERATE_STATIC_VALUES[i]; ValueError out of range.
  static int64_t static_fee(int64_t i);
  // Position of the nearest static value (the lower one on a tie).
  static int64_t static_fee_index(const Decimal& fee_per_kb);
  // (text, tooltip) of a slider position and rate.
  std::pair<std::string, std::string> get_fee_text(int64_t pos, bool dyn, bool mempool,
                                                   std::optional<int64_t> fee_rate) const;
  // The configured mode's description: "<rate>  [<target>]" when dynamic,
  // "<rate>  [Static]" otherwise.
  std::string get_fee_status() const;
  // "Low fee" (negative), "In the next block" (1), "Within %d blocks".
  static std::string eta_tooltip(int64_t blocks);
  // "%.1f MB from tip" (millions of virtual bytes), "unknown from tip".
  static std::string depth_tooltip(std::optional<int64_t> depth);
  // Exactly four estimates are known.
  bool has_fee_etas() const;
  // A histogram is known (an empty one too: the mempool is empty).
  bool has_fee_mempool() const;
  // The estimates the configured mode needs are known.
  bool has_dynamic_fees_ready() const;
  bool is_dynfee() const;
  bool use_mempool_fees() const;

 private:
  void modify_fee_state(const std::function<void(FeeState&)>& change);

  void upgrade_config();
  void convert_version_2();
  void convert_version_3();
  bool is_upgrade_method_needed(int min_version, int max_version) const;
  int get_config_version() const;
  void rename_config_keys(json& config, const std::string& old_key, const std::string& new_key,
                          bool deprecation_warning);
  void set_key_in_user_config(const std::string& key, const json& value, bool save);
  void check_dependent_keys();
  std::string choose_data_directory(const UserDirFunc& user_dir_function);
  void detect_unreadable_config_file();
  void move_unreadable_config_aside();

  mutable std::recursive_mutex lock_;
  json cmdline_options_;
  json user_config_;
  std::string path_;
  std::set<std::string> not_modifiable_keys_;
  std::atomic<int> decimal_point_{8};
  std::atomic<int> num_zeros_{0};
  // Set when the file existed but could not be read or parsed: it is moved
  // aside (never overwritten) before the next save.
  bool config_file_unreadable_ = false;
  // The published fee state: replaced whole on every change, never modified
  // in place.  The mutex guards only the pointer (held for a pointer copy,
  // or while a writer builds the next state); it is not the config lock.
  mutable std::mutex fee_state_mutex_;
  std::shared_ptr<const FeeState> fee_state_ = std::make_shared<const FeeState>();
};

// The file's map: empty when there is no path or no file; a warning and the
// empty map when it cannot be read or parsed or is not an object.
json read_user_config(const std::optional<std::string>& path);

// Data-directory helpers.

// VANTORELDIR when set and not empty; else ".vantorel-ltc" in HOME (POSIX;
// "Vantorel-LTC" under APPDATA, else LOCALAPPDATA, on Windows); else none.
std::optional<std::string> user_dir();
std::string get_headers_dir(const SimpleConfig& config);
// The setting `backup_dir` when it is a non-empty text.
std::optional<std::string> get_backup_dir(const SimpleConfig& config);
// The directory of the running program (of /proc/self/exe).
std::string program_dir();
// The program's resource directory: the program's own directory when a
// "data" or "wordlist" directory lies in it (an installed or bundled
// program), else the source tree the program was built from.
std::string resource_dir();
// A path inside the resource directory (data files, word lists, locale).
std::string resource_path(std::initializer_list<std::string> parts);
// Leading "~" expanded, absolute, normalised, symbolic links resolved.
std::string standardize_path(const std::string& path);
// Creates the directory (mode 0700; the parent must exist) when it does not
// exist.  With `allow_symlink` false a dangling symlink fails with
// "Dangling link: <path>".  An existing path that is not a directory fails
// with FileSystemError.
void make_dir(const std::string& path, bool allow_symlink = true);
// FileSystemError "Vantorel datadir does not exist. Was it deleted while
// running?\nShould be at <path>" when the directory is gone.
void assert_datadir_available(const std::string& path);
// Passes for an existing file; else checks the data directory as above;
// else FileSystemError "Cannot find file but datadir is there.\nShould be at
// <path>".
void assert_file_in_datadir_available(const std::string& path, const std::string& datadir);
// The first "wallet_<n>" (n from 1) that is no entry of the folder.
std::string get_new_wallet_name(const std::string& folder);
// Reads a byte of the file when it exists; writes, reads back and removes
// "<path>.tmptest.<pid>".  FileSystemError on any failure ("echo
// sanity-check failed" for a mismatch).
void test_read_write_permissions(const std::string& path);
// Marks the file sparse on Windows; nothing elsewhere.
void ensure_sparse_file(const std::string& path);

// Writes a file atomically: a temporary file created exclusively beside the
// target (O_CREAT|O_EXCL|O_NOFOLLOW, mode `mode` from the start), written,
// flushed and synced, renamed over the target, then the directory synced.
// A target that is a symlink to an existing file is followed (the file it
// names is replaced).  Any failure removes the temporary file, leaves the
// old file intact and throws FileSystemError naming the path.
void atomic_write_file(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0600);

}  // namespace vantorel
