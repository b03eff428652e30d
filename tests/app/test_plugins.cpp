// The plugin loader, the package table and the hooks, with packages that the
// tests register themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/plugins.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/transaction.h"
#include "core/util.h"
#include "tests/support/sim_device.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"
#include "tests/support/sim_device_plugin.h"
#include "tests/support/test_util.h"
#include "wallet/json_db.h"
#include "wallet/keystore.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"

namespace vantorel {
namespace {

using test_support::error_text;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::wait_until;

// The device manager's time-out job is on every loader's thread.
constexpr std::size_t kDeviceManagerJobs = 1;

// ---------------------------------------------------------------------------
// Fake plugins

// Everything the fake plugins did, in order ("<plugin>:<what>").
class Journal {
 public:
  // The lock lets plugins write here from whichever thread happens to run them.
  void add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  // Hands out a copy taken under the lock, so a test can walk the entries while plugins go on
  // adding new ones.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Compares whole entries such as "tp_x:built", not parts of them. It must not take the lock
  // itself: entries() already does, and std::mutex cannot be locked twice by one thread.
  bool has(const std::string& entry) const {
    auto all = entries();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// One journal for the whole test process, built on first use. Entries would carry over from test
// to test, which is why SetUp clears it.
Journal& journal() {
  static Journal j;
  return j;
}

// How one fake package behaves.
struct FakeOptions {
  // Matches the default front end of make_plugins(), so a package with default options is visible
  // to the default loader.
  std::vector<std::string> available_for = {"cmdline"};
  // Front ends for which the package has no module although it claims them.
  std::vector<std::string> missing_modules;
  // When not empty, the package is not loaded at start even if its setting is on; it then has to
  // be loaded on demand.
  std::vector<std::string> requires_wallet_type;
  std::optional<std::string> registers_wallet_type;
  std::optional<KeystoreRegistration> registers_keystore;
  std::vector<PluginRequirement> requirements;
  // Fails in describe(), before the loader has any description, whereas constructor_throws fails
  // later, when a module builds the plugin.
  bool description_throws = false;
  bool constructor_throws = false;
  // The hook writes its journal entry before it throws, so the journal still shows that it was
  // called.
  bool hooks_throw = false;
  bool always_enabled = false;  // like a hardware plugin
  bool with_job = false;
  // What get_tx_extra_fee answers.
  hooks::ExtraFeeOutput extra_fee;
};

// Records which thread ran it.
class RecordingJob : public ThreadJob {
 public:
  explicit RecordingJob(std::string owner) : ThreadJob("tests.RecordingJob"), owner_(std::move(owner)) {}
  // Only the first run records the thread's name and daemon flag. The counter goes up after that,
  // so a test that sees runs() >= 1 can rely on both being filled in. The check of the counter
  // expects a single thread to run the job.
  void run() override {
    if (runs_.load() == 0) {
      std::lock_guard lock(mutex_);
      thread_name_ = current_thread_name();
      daemon_ = is_daemon_thread();
    }
    runs_.fetch_add(1);
  }
  int runs() const { return runs_.load(); }
  // Copies under the lock because the job's thread may be writing the string at the same moment.
  std::string thread_name() const {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }
  bool daemon() const {
    std::lock_guard lock(mutex_);
    return daemon_;
  }

 private:
  std::string owner_;
  std::atomic<int> runs_{0};
  mutable std::mutex mutex_;
  std::string thread_name_;
  bool daemon_ = false;
};

// Reports its life and its hook calls to the journal as "<plugin>:<what>" and takes its behaviour
// from FakeOptions. The tests mostly judge the loader by the order and number of these entries.
class FakePlugin : public BasePlugin {
 public:
  FakePlugin(Plugins& parent, SimpleConfig& config, const std::string& name, FakeOptions options)
      : BasePlugin(&parent, &config, name), options_(std::move(options)) {
    // Thrown before any hook is added and before the "built" entry, so a plugin that fails here
    // leaves no trace in the journal.
    if (options_.constructor_throws) throw ValueError("cannot build");
    // The lambdas capture this, so the hooks must be gone before the plugin is. They need
    // this->name(), because a plain name would mean the constructor's parameter, which is not
    // captured.
    add_hook<hooks::set_label>([this](Abstract_Wallet&, const std::string& key, const std::string& text) {
      journal().add(this->name() + ":set_label:" + key + "=" + text);
      if (options_.hooks_throw) throw ValueError("hook broke");
    });
    add_hook<hooks::close_settings_dialog>([this] {
      journal().add(this->name() + ":close_settings_dialog");
      if (options_.hooks_throw) throw ValueError("hook broke");
    });
    add_hook<hooks::get_tx_extra_fee>([this](Abstract_Wallet&, const Transaction&) {
      journal().add(this->name() + ":get_tx_extra_fee");
      if (options_.hooks_throw) throw ValueError("hook broke");
      // An empty optional means "no answer"; a held pair is an answer whatever amount it carries.
      return options_.extra_fee;
    });
    if (options_.with_job) job_ = std::make_shared<RecordingJob>(name);
    // Comes last, so the entry stands for a constructor that ran to its end.
    journal().add(name + ":built");
  }

  // With always_enabled the "use_" setting is not consulted at all, so the plugin counts as
  // enabled without one.
  bool is_enabled() const override { return options_.always_enabled || BasePlugin::is_enabled(); }
  // Hands out the same job object at each call, so the runs counted by the loader's thread are the
  // ones a test reads through job().
  std::vector<std::shared_ptr<ThreadJob>> thread_jobs() override {
    if (!job_) return {};
    return {job_};
  }
  void on_close() override { journal().add(name() + ":on_close"); }

  // Shares ownership, and is null unless with_job was set.
  std::shared_ptr<RecordingJob> job() const { return job_; }

 private:
  FakeOptions options_;
  std::shared_ptr<RecordingJob> job_;
};

// What a FakeWallet owns before its wallet bases are built: a data directory
// and a configuration of its own (a virtual base, so that it comes first).
struct FakeWalletEnv {
  // Has to stay above config: members are built in declaration order, and the initialiser of
  // config calls dir.str().
  TempDir dir;
  SimpleConfig config{json{{"vantorel_path", dir.str()}}};
};

std::shared_ptr<WalletDB> fake_wallet_db() {
  auto db = std::make_shared<WalletDB>("", /*manual_upgrades=*/false);
  // Set before a wallet is built over the database, and in keeping with FakeWallet's base,
  // Imported_Wallet.
  db->put("wallet_type", "imported");
  return db;
}

// An in-memory watch-only wallet that hooks can be called with.
class FakeWallet : private virtual FakeWalletEnv, public Imported_Wallet {
 public:
  // Virtual bases are built first, in the order the class names them: FakeWalletEnv, then
  // Abstract_Wallet. That is why the configuration can be passed to Abstract_Wallet, and why db()
  // already works in the arguments of Imported_Wallet.
  FakeWallet()
      : Abstract_Wallet(fake_wallet_db(), nullptr, FakeWalletEnv::config),
        Imported_Wallet(db(), nullptr, FakeWalletEnv::config) {
    // Called in the body, when all the bases are complete.
    load_keystore();
  }
  std::string storage_path() const override { return "/nowhere/wallet"; }
};

PluginDescription describe(const std::string& name, const FakeOptions& options) {
  // Comes before anything is filled in, so the caller gets the exception and no half-made
  // description.
  if (options.description_throws) throw ValueError("no description here");
  PluginDescription d;
  d.fullname = "Fake " + name;
  d.description = "A plugin of the tests";
  d.available_for = options.available_for;
  d.requires_ = options.requirements;
  d.requires_wallet_type = options.requires_wallet_type;
  d.registers_wallet_type = options.registers_wallet_type;
  d.registers_keystore = options.registers_keystore;
  // A front end listed in missing_modules stays in available_for but gets no factory. The package
  // is then visible to that loader, yet loading it fails with "... implementation for ... plugin
  // not found".
  for (const auto& gui : options.available_for) {
    if (std::find(options.missing_modules.begin(), options.missing_modules.end(), gui) !=
        options.missing_modules.end())
      continue;
    // Captures the options by value because the factory lives on in the description after this
    // call has returned. Each call builds a new plugin from a fresh copy, so a plugin that is
    // closed and loaded again behaves as before.
    d.modules[gui] = [options](Plugins& parent, SimpleConfig& config, const std::string& plugin_name) {
      return std::make_unique<FakePlugin>(parent, config, plugin_name, options);
    };
  }
  return d;
}

// ---------------------------------------------------------------------------

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops what earlier tests in the same process left behind.
    journal().clear();
    config_ = std::make_unique<SimpleConfig>(json{{"vantorel_path", dir_.str()}});
  }
  // The tables of packages, loaders and keystores belong to the process, so entries left here
  // would show up in later tests. Some tests have already unregistered a package themselves, so
  // unregistering an unknown name has to be harmless.
  void TearDown() override {
    for (const auto& name : packages_) unregister_plugin_package(name);
    for (const auto& type : wallet_types_) unregister_plugin_loader(type);
    for (const auto& type : keystore_types_) unregister_keystore(type);
    set_wallet_type_registrar({});
  }

  // Notes the wallet and keystore types as well as the package name, since a loader that discovers
  // the package puts them into tables of their own, which TearDown must empty too. Call it before
  // make_plugins(), because packages are discovered when the loader is built.
  void add_package(const std::string& name, FakeOptions options = {}) {
    if (options.registers_wallet_type) wallet_types_.push_back(*options.registers_wallet_type);
    if (options.registers_keystore) keystore_types_.push_back(options.registers_keystore->type_name);
    // Copies the name and the options into the callback, which runs long after this call, once for
    // each loader that reads the package.
    register_plugin_package(name, [name, options] { return describe(name, options); });
    packages_.push_back(name);
  }
  // For example, set_use("tp_switch", true) sets "use_tp_switch". The value is plain JSON, so
  // tests can also store things that are not booleans.
  void set_use(const std::string& name, const json& value) { config_->set_key("use_" + name, value, true); }
  // Building the loader does all the discovery, so a failure there is thrown from here. The loader
  // works on config_ by reference and must be destroyed before it; as a local of the test body it
  // is.
  std::unique_ptr<Plugins> make_plugins(const std::string& gui = "cmdline") {
    return std::make_unique<Plugins>(*config_, gui);
  }
  // The journal entries of one kind ("set_label:k=v", "built", ...), as the
  // plugin names in order.
  static std::vector<std::string> callers_of(const std::string& what) {
    std::vector<std::string> out;
    for (const auto& entry : journal().entries()) {
      // Splits at the first colon only: "tp_x:set_label:k=v" gives the plugin "tp_x" and the kind
      // "set_label:k=v". Plugin names therefore must not contain a colon.
      auto colon = entry.find(':');
      if (entry.substr(colon + 1) == what) out.push_back(entry.substr(0, colon));
    }
    return out;
  }
  // The setting as it is in the file.
  json saved_setting(const std::string& key) const {
    // Reads the file afresh instead of asking config_, so a value that was changed only in memory
    // is noticed. A key that is absent gives null, while an absent or malformed file makes the
    // parser throw.
    std::ifstream in(dir_ / "config");
    json file = json::parse(in);
    return file.contains(key) ? file[key] : json();
  }

  // Debug level is needed for tests that look for lines such as "loaded ..." and "closed ...".
  LogCapture log_{/*debug=*/true};
  TempDir dir_;
  std::unique_ptr<SimpleConfig> config_;
  // Has a directory and a configuration of its own, so it cannot disturb the "use_" settings in
  // config_.
  FakeWallet wallet_;
  std::vector<std::string> packages_;
  std::vector<std::string> wallet_types_;
  std::vector<std::string> keystore_types_;
};

// ---------------------------------------------------------------------------
// The package table

TEST_F(PluginsTest, PackageTableKeepsRegistrationOrderAndRefusesDuplicates) {
  // Registered in reverse alphabetical order, so a table that sorted its names would fail the
  // comparison of positions below.
  add_package("tp_table_z");
  add_package("tp_table_a");
  auto names = plugin_package_names();
  auto z = std::find(names.begin(), names.end(), "tp_table_z");
  auto a = std::find(names.begin(), names.end(), "tp_table_a");
  ASSERT_NE(z, names.end());
  ASSERT_NE(a, names.end());
  EXPECT_LT(z, a);
  EXPECT_THROW(register_plugin_package("tp_table_z", [] { return PluginDescription{}; }), std::logic_error);
  unregister_plugin_package("tp_table_z");
  // Replaces the vector that z and a point into; neither may be used after this.
  names = plugin_package_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "tp_table_z"), names.end());
  EXPECT_EQ(plugin_package_full_name("tp_table_a"), "vantorel_ltc.plugins.tp_table_a");
}

// ---------------------------------------------------------------------------
// Discovery

TEST_F(PluginsTest, PackageForAnotherFrontEndIsInvisible) {
  FakeOptions qt_only;
  qt_only.available_for = {"qt"};
  qt_only.registers_wallet_type = "tp_qt_wallet";
  qt_only.registers_keystore = KeystoreRegistration{"hardware", "tp_qt_device", "Qt-only device"};
  add_package("tp_qt_only", qt_only);
  FakeOptions everywhere;
  everywhere.available_for = {"qt", "cmdline"};
  add_package("tp_everywhere", everywhere);
  FakeOptions no_module;
  no_module.available_for = {"qt", "cmdline"};
  no_module.missing_modules = {"cmdline"};
  add_package("tp_no_cmdline_module", no_module);
  // Switched on, so only the front-end check can keep the plugin from loading.
  set_use("tp_qt_only", true);

  {
    // This loader lives in a block of its own so that it is gone before the "qt" one looks at the
    // same tables.
    auto plugins = make_plugins("cmdline");
    EXPECT_EQ(plugins->descriptions().count("tp_qt_only"), 0u);
    EXPECT_EQ(plugins->descriptions().count("tp_everywhere"), 1u);
    EXPECT_EQ(plugins->descriptions().at("tp_everywhere").name, "tp_everywhere");
    EXPECT_EQ(plugins->descriptions().at("tp_everywhere").fullname, "Fake tp_everywhere");
    EXPECT_EQ(plugins->get("tp_qt_only"), nullptr);
    EXPECT_FALSE(journal().has("tp_qt_only:built"));
    // A package that this front end cannot see gives the same kind of message as a visible one
    // without a module, which is the next check.
    EXPECT_EQ(error_text([&] { plugins->load_plugin("tp_qt_only"); }),
              "cmdline implementation for tp_qt_only plugin not found");
    EXPECT_EQ(error_text([&] { plugins->get_plugin("tp_no_cmdline_module"); }),
              "cmdline implementation for tp_no_cmdline_module plugin not found");
    EXPECT_FALSE(plugins->is_available("tp_qt_only", "standard"));
    EXPECT_FALSE(find_plugin_loader("tp_qt_wallet").has_value());
    EXPECT_EQ(plugins->hw_wallets().count("tp_qt_only"), 0u);
    auto types = hw_keystores();
    EXPECT_EQ(std::find(types.begin(), types.end(), "tp_qt_device"), types.end());
    // Kept in a variable because begin() and end() must come from one and the same vector; two
    // calls would return two.
    const auto rows = plugins->get_hardware_support();
    EXPECT_TRUE(std::none_of(rows.begin(), rows.end(),
                             [](const HardwarePluginToScan& row) { return row.name == "tp_qt_only"; }));
  }

  // The same package is there for the front end it serves.
  auto plugins = make_plugins("qt");
  // The setting made at the top now takes effect: the package is visible and is loaded at start.
  EXPECT_EQ(plugins->descriptions().count("tp_qt_only"), 1u);
  EXPECT_NE(plugins->get("tp_qt_only"), nullptr);
  EXPECT_TRUE(find_plugin_loader("tp_qt_wallet").has_value());
  EXPECT_EQ(plugins->hw_wallets().count("tp_qt_only"), 1u);
  auto types = hw_keystores();
  EXPECT_NE(std::find(types.begin(), types.end(), "tp_qt_device"), types.end());
}

TEST_F(PluginsTest, EnabledPluginsForAnyWalletLoadAtStart) {
  struct Case {
    const char* name;
    json use;  // null: not set
    std::vector<std::string> requires_wallet_type;
    bool constructor_throws;
    bool loaded;
  };
  // Only the JSON value true enables a plugin; the number 1 and the text "true" do not. The last
  // case is enabled but bound to a wallet type, so it has to wait for a request.
  const std::vector<Case> cases = {
      {"tp_start_broken", true, {}, true, false},  // first: the others still load
      {"tp_start_on", true, {}, false, true},
      {"tp_start_off", false, {}, false, false},
      {"tp_start_unset", nullptr, {}, false, false},
      {"tp_start_one", 1, {}, false, false},
      {"tp_start_text", "true", {}, false, false},
      {"tp_start_wallet_bound", true, {"standard"}, false, false},
  };
  for (const auto& c : cases) {
    FakeOptions options;
    options.requires_wallet_type = c.requires_wallet_type;
    options.constructor_throws = c.constructor_throws;
    add_package(c.name, options);
    // A null case leaves the key out altogether, which is not the same as storing null.
    if (!c.use.is_null()) set_use(c.name, c.use);
  }
  auto plugins = make_plugins();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plugins->get(c.name) != nullptr, c.loaded);
    // Descriptions are kept for all the cases, including the one whose constructor failed; being
    // described and being loaded are separate states.
    EXPECT_EQ(plugins->descriptions().count(c.name), 1u);
    EXPECT_EQ(log_.contains(std::string("loaded ") + c.name), c.loaded);
  }
  // Only tp_start_on is left: the broken plugin must not stay behind as a half-loaded entry.
  EXPECT_EQ(plugins->count(), 1u);
  EXPECT_TRUE(log_.contains(
      "cannot initialize plugin tp_start_broken: Error loading tp_start_broken plugin: cannot build"))
      << ::testing::PrintToString(log_.lines());

  // Loaded on demand, once.
  BasePlugin& bound = plugins->get_plugin("tp_start_wallet_bound");
  // Comparing addresses shows that repeated requests return the one instance instead of building
  // another.
  EXPECT_EQ(&plugins->get_plugin("tp_start_wallet_bound"), &bound);
  EXPECT_EQ(&plugins->load_plugin("tp_start_wallet_bound"), &bound);
  // The broken plugin throws before its "built" entry, and the repeated requests above add none,
  // which leaves two.
  EXPECT_EQ(callers_of("built"), (std::vector<std::string>{"tp_start_on", "tp_start_wallet_bound"}));
  EXPECT_EQ(bound.to_string(), "tp_start_wallet_bound");
  // A load error on demand reaches the caller.
  EXPECT_EQ(error_text([&] { plugins->get_plugin("tp_start_broken"); }),
            "Error loading tp_start_broken plugin: cannot build");
  EXPECT_EQ(plugins->get("tp_start_broken"), nullptr);
}

TEST_F(PluginsTest, DescriptionErrorStopsStartUp) {
  FakeOptions good;
  add_package("tp_desc_first", good);
  // Enabled, so it is built before the loader gets to the bad package; discovery describes and
  // loads one package at a time.
  set_use("tp_desc_first", true);
  FakeOptions bad;
  bad.description_throws = true;
  add_package("tp_desc_bad", bad);
  add_package("tp_desc_after", good);
  set_use("tp_desc_after", true);

  // An object whose constructor throws never has its destructor run, so the closing checked below
  // must happen on the way out of the failed start-up.
  EXPECT_EQ(error_text<VantorelError>([&] { make_plugins(); }),
            "Error pre-loading vantorel_ltc.plugins.tp_desc_bad: no description here");
  // The plugin loaded before the failure was closed and left no hooks; the
  // one after it was never built.
  EXPECT_EQ(callers_of("built"), std::vector<std::string>{"tp_desc_first"});
  EXPECT_EQ(callers_of("on_close"), std::vector<std::string>{"tp_desc_first"});
  // Would reach a hook left behind by tp_desc_first, whose setting is still on.
  run_hook<hooks::close_settings_dialog>();
  EXPECT_TRUE(callers_of("close_settings_dialog").empty());
}

TEST_F(PluginsTest, IsAvailableChecksLibrariesAndWalletType) {
  FakeOptions missing;
  // A check returns nothing when the library is there and a message when it is not. One missing
  // library is enough to make the plugin unavailable, even after another was found.
  missing.requirements = {
      {"tp_lib_ok", "a library that is there", [] { return std::optional<std::string>(); }},
      {"tp_lib_missing", "a library that is not", [] { return std::optional<std::string>("No module named tp_lib_missing"); }},
  };
  add_package("tp_avail_missing", missing);
  FakeOptions throwing;
  // The return type is spelled out because the body only throws: it would be deduced as void, and
  // the lambda would not fit the check's type.
  throwing.requirements = {{"tp_lib_broken", "a library that fails", []() -> std::optional<std::string> {
                              throw ValueError("library broke");
                            }}};
  add_package("tp_avail_throwing", throwing);
  FakeOptions bound;
  // The check is an empty function. The plugin must still count as available for its wallet types,
  // so an empty check has to be skipped; calling it would throw std::bad_function_call.
  bound.requirements = {{"tp_lib_ok", "a library that is there", {}}};
  // Any one of the listed types is enough, as the "2fa" and "tp_kind" cases show.
  bound.requires_wallet_type = {"2fa", "tp_kind"};
  add_package("tp_avail_bound", bound);
  add_package("tp_avail_any");
  auto plugins = make_plugins();

  struct Case {
    const char* name;
    const char* wallet_type;
    bool available;
    const char* warning;
  };
  // A library problem gives a warning that names the reason. A wallet type that does not fit and
  // an unknown plugin are answered with a silent false.
  const std::vector<Case> cases = {
      {"tp_avail_missing", "standard", false, "Plugin tp_avail_missing unavailable: No module named tp_lib_missing"},
      {"tp_avail_throwing", "standard", false, "Plugin tp_avail_throwing unavailable: library broke"},
      {"tp_avail_bound", "2fa", true, nullptr},
      {"tp_avail_bound", "tp_kind", true, nullptr},
      {"tp_avail_bound", "standard", false, nullptr},
      {"tp_avail_any", "standard", true, nullptr},
      {"tp_avail_unknown", "standard", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.wallet_type);
    // A new capture for each case, so a warning from an earlier case cannot satisfy or spoil the
    // check of this one.
    LogCapture log;  // warnings only
    EXPECT_EQ(plugins->is_available(c.name, c.wallet_type), c.available);
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << ::testing::PrintToString(log.lines());
    } else {
      EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
    }
  }
}

// ---------------------------------------------------------------------------
// Enable, disable, toggle

TEST_F(PluginsTest, EnableDisableToggle) {
  FakeOptions options;
  options.with_job = true;
  add_package("tp_switch", options);
  auto plugins = make_plugins();
  // No setting was made, so the plugin is known but not loaded.
  ASSERT_EQ(plugins->get("tp_switch"), nullptr);

  BasePlugin& enabled = plugins->enable("tp_switch");
  EXPECT_EQ(plugins->get("tp_switch"), &enabled);
  EXPECT_EQ(saved_setting("use_tp_switch"), json(true));
  EXPECT_TRUE(enabled.is_enabled());
  EXPECT_EQ(&plugins->enable("tp_switch"), &enabled);  // already loaded
  // The device manager's job plus the plugin's own: 1 + 1 = 2. After disabling it is back to 1.
  EXPECT_EQ(plugins->job_count(), kDeviceManagerJobs + 1u);

  plugins->disable("tp_switch");
  EXPECT_EQ(plugins->get("tp_switch"), nullptr);
  // Disabling stores false rather than removing the key, which would read back as null here.
  EXPECT_EQ(saved_setting("use_tp_switch"), json(false));
  EXPECT_TRUE(log_.contains("closed tp_switch"));
  EXPECT_EQ(callers_of("on_close"), std::vector<std::string>{"tp_switch"});
  EXPECT_EQ(plugins->job_count(), kDeviceManagerJobs + 0u);
  plugins->disable("tp_switch");  // not loaded: only the setting
  // Still one entry: the second call found nothing to close.
  EXPECT_EQ(callers_of("on_close").size(), 1u);

  // Toggling twice: loaded again and enabled.
  EXPECT_NE(plugins->toggle("tp_switch"), nullptr);
  // toggle() returns the plugin when it switched it on and null when it switched it off. The five
  // calls go on, off, on, off, on, so the test ends with the plugin loaded.
  EXPECT_EQ(plugins->toggle("tp_switch"), nullptr);
  EXPECT_EQ(plugins->get("tp_switch"), nullptr);
  BasePlugin* again = plugins->toggle("tp_switch");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(plugins->toggle("tp_switch"), nullptr);
  // The pointer is fetched again after each switch-on; the one from before was closed and must not
  // be followed.
  again = plugins->toggle("tp_switch");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(plugins->get("tp_switch"), again);
  // The value in memory and the one in the file have to agree.
  EXPECT_EQ(config_->get("use_tp_switch"), json(true));
  EXPECT_EQ(saved_setting("use_tp_switch"), json(true));
  EXPECT_EQ(plugins->count(), 1u);
  EXPECT_EQ(plugins->job_count(), kDeviceManagerJobs + 1u);
  // Only the open instance answers hooks.
  journal().clear();
  run_hook<hooks::close_settings_dialog>();
  // Four instances were built in this test. They share one setting, now true, so hooks left over
  // from the three closed ones would add more entries here.
  EXPECT_EQ(callers_of("close_settings_dialog"), std::vector<std::string>{"tp_switch"});
}

// ---------------------------------------------------------------------------
// Hooks

TEST_F(PluginsTest, HooksOfDisabledPluginsAreSkipped) {
  struct Case {
    const char* name;
    json use;
    bool called;
  };
  const std::vector<Case> cases = {
      {"tp_hook_true", true, true},       {"tp_hook_false", false, false}, {"tp_hook_unset", nullptr, false},
      {"tp_hook_one", 1, false},          {"tp_hook_text", "true", false},
  };
  for (const auto& c : cases) add_package(c.name);
  // Built before any setting is made, so nothing loads at start and the loop below decides what is
  // loaded.
  auto plugins = make_plugins();
  for (const auto& c : cases) {
    if (!c.use.is_null()) set_use(c.name, c.use);
    // Loading by name does not look at the setting. The plugin can thus be loaded and still
    // disabled, the state in which its hooks must be skipped.
    plugins->load_plugin(c.name);
  }
  run_hook<hooks::set_label>(wallet_, "addr", "rent");
  // Follows the order of the cases, which is also the order of loading and so of the calls.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plugins->get(c.name)->is_enabled(), c.called);
    if (c.called) expected.push_back(c.name);
  }
  EXPECT_EQ(callers_of("set_label:addr=rent"), expected);

  // Whether a plugin is enabled is read at each call.
  journal().clear();
  // The two plugins swap roles without being reloaded; the next call must already follow the new
  // settings.
  set_use("tp_hook_true", false);
  set_use("tp_hook_false", true);
  run_hook<hooks::set_label>(wallet_, "addr", "rent");
  EXPECT_EQ(callers_of("set_label:addr=rent"), std::vector<std::string>{"tp_hook_false"});
}

TEST_F(PluginsTest, RaisingHookIsLoggedAndCountsAsNoResult) {
  FakeOptions raising;
  raising.hooks_throw = true;
  // Never returned, because the hook throws first. If it came back as the result, the check for
  // nullopt would fail.
  raising.extra_fee = std::make_pair(std::string("addr-raise"), std::int64_t{5});
  add_package("tp_raise", raising);
  add_package("tp_quiet");
  set_use("tp_raise", true);
  set_use("tp_quiet", true);
  auto plugins = make_plugins();

  Transaction tx;
  EXPECT_EQ(run_hook<hooks::get_tx_extra_fee>(wallet_, tx), std::nullopt);
  EXPECT_TRUE(log_.contains("Plugin error. plugin: tp_raise, hook: get_tx_extra_fee"))
      << ::testing::PrintToString(log_.lines());
  EXPECT_TRUE(log_.contains("ValueError: hook broke"));
  // A hook without a result: the next plugin still runs.
  run_hook<hooks::set_label>(wallet_, "k", "v");
  // tp_raise is listed because it writes its entry before throwing; tp_quiet after it shows that
  // the round went on.
  EXPECT_EQ(callers_of("set_label:k=v"), (std::vector<std::string>{"tp_raise", "tp_quiet"}));
  EXPECT_TRUE(log_.contains("Plugin error. plugin: tp_raise, hook: set_label"));
}

TEST_F(PluginsTest, HookResults) {
  const hooks::ExtraFeeOutput fee_a = std::make_pair(std::string("addr-a"), std::int64_t{1000});
  // An amount of 0 is still an answer, because what counts is that the pair is there.
  const hooks::ExtraFeeOutput fee_b = std::make_pair(std::string("addr-b"), std::int64_t{0});
  struct Case {
    const char* what;
    hooks::ExtraFeeOutput first;
    hooks::ExtraFeeOutput second;
    hooks::ExtraFeeOutput result;
    bool programming_error;
  };
  const std::vector<Case> cases = {
      {"no answer", std::nullopt, std::nullopt, std::nullopt, false},
      {"first answers", fee_a, std::nullopt, fee_a, false},
      {"second answers", std::nullopt, fee_b, fee_b, false},
      {"both answer", fee_a, fee_b, std::nullopt, true},
  };
  // Gives each round its own names, "tp_result_a0" and "tp_result_b0" first, so no round sees the
  // settings of the one before.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = "tp_result_a" + std::to_string(round);
    const std::string second = "tp_result_b" + std::to_string(round);
    ++round;
    FakeOptions a;
    a.extra_fee = c.first;
    FakeOptions b;
    b.extra_fee = c.second;
    add_package(first, a);
    add_package(second, b);
    set_use(first, true);
    set_use(second, true);
    // Destroyed at the end of each round, so its hooks cannot answer in the next one.
    auto plugins = make_plugins();
    Transaction tx;
    if (c.programming_error) {
      // Not swallowed like a failing plugin: it reaches the caller.
      EXPECT_EQ(error_text<std::logic_error>([&] { run_hook<hooks::get_tx_extra_fee>(wallet_, tx); }),
                "more than one plugin returned a result for hook get_tx_extra_fee");
    } else {
      EXPECT_EQ(run_hook<hooks::get_tx_extra_fee>(wallet_, tx), c.result);
    }
    unregister_plugin_package(first);
    unregister_plugin_package(second);
  }
}

TEST_F(PluginsTest, TruthinessOfHookResults) {
  EXPECT_FALSE(hooks::is_truthy(false));
  EXPECT_TRUE(hooks::is_truthy(true));
  EXPECT_FALSE(hooks::is_truthy(std::optional<std::string>()));
  EXPECT_FALSE(hooks::is_truthy(std::optional<std::string>("")));
  EXPECT_TRUE(hooks::is_truthy(std::optional<std::string>("confirm_password")));
  // The cast gives the null a pointer type, so the check is made for a widget pointer and not for
  // a bare nullptr.
  EXPECT_FALSE(hooks::is_truthy(static_cast<QWidget*>(nullptr)));
  // A function counts as a result once it has something to call; what it would do does not matter.
  EXPECT_FALSE(hooks::is_truthy(std::function<void()>()));
  EXPECT_TRUE(hooks::is_truthy(std::function<void()>([] {})));
  // A pair with a zero amount counts as a result, in line with the "second answers" case in
  // HookResults.
  EXPECT_TRUE(hooks::is_truthy(hooks::ExtraFeeOutput(std::make_pair(std::string(), std::int64_t{0}))));
}

TEST_F(PluginsTest, HooksRunInLoadOrderAcrossPlugins) {
  // Discovery loads in the table's order, not by name.
  for (const char* name : {"tp_order_z", "tp_order_m", "tp_order_a"}) {
    add_package(name);
    set_use(name, true);
  }
  // Loaded later, on demand, in this order.
  for (const char* name : {"tp_order_late_2", "tp_order_late_1"}) {
    FakeOptions options;
    // Keeps these two from loading at start although they are enabled, so the load_plugin() calls
    // below set their place in the order.
    options.requires_wallet_type = {"standard"};
    add_package(name, options);
    set_use(name, true);
  }
  auto plugins = make_plugins();
  plugins->load_plugin("tp_order_late_2");
  plugins->load_plugin("tp_order_late_1");
  run_hook<hooks::close_settings_dialog>();
  EXPECT_EQ(callers_of("close_settings_dialog"),
            (std::vector<std::string>{"tp_order_z", "tp_order_m", "tp_order_a", "tp_order_late_2",
                                      "tp_order_late_1"}));
  // Has to be changed whenever a hook is added or removed.
  EXPECT_EQ(hooks::hook_names().size(), 27u);
  EXPECT_TRUE(hooks::is_hook_name("get_action"));
  EXPECT_FALSE(hooks::is_hook_name("no_such_hook"));
}

TEST_F(PluginsTest, CloseRemovesHooksAndJobs) {
  FakeOptions options;
  options.with_job = true;
  add_package("tp_close", options);
  add_package("tp_stay", options);
  set_use("tp_close", true);
  set_use("tp_stay", true);
  auto plugins = make_plugins();
  // The loader hands out BasePlugin; the cast is needed to get at job().
  auto* closing = dynamic_cast<FakePlugin*>(plugins->get("tp_close"));
  auto* staying = dynamic_cast<FakePlugin*>(plugins->get("tp_stay"));
  ASSERT_NE(closing, nullptr);
  ASSERT_NE(staying, nullptr);
  EXPECT_EQ(plugins->job_count(), kDeviceManagerJobs + 2u);

  // Closes the plugin directly and not through the loader's disable(), so close() itself has to
  // take away the hooks and the job. The test goes on using the pointer, so the object must
  // outlive the call.
  closing->close();
  EXPECT_EQ(plugins->job_count(), kDeviceManagerJobs + 1u);
  EXPECT_EQ(callers_of("on_close"), std::vector<std::string>{"tp_close"});
  run_hook<hooks::close_settings_dialog>();
  EXPECT_EQ(callers_of("close_settings_dialog"), std::vector<std::string>{"tp_stay"});
  // Its job no longer runs; the other one does.
  const int closed_runs = closing->job()->runs();
  const int staying_runs = staying->job()->runs();
  // The first new run may belong to a round that was under way when the counts were read; the
  // second shows that another has begun since. With a count of 5, the test waits for 7.
  ASSERT_TRUE(wait_until([&] { return staying->job()->runs() >= staying_runs + 2; }));
  EXPECT_EQ(closing->job()->runs(), closed_runs);
}

TEST_F(PluginsTest, JobsRunOnThePluginsThread) {
  FakeOptions options;
  options.with_job = true;
  add_package("tp_job", options);
  set_use("tp_job", true);
  auto plugins = make_plugins();
  EXPECT_EQ(plugins->thread_name(), "Plugins");
  auto* plugin = dynamic_cast<FakePlugin*>(plugins->get("tp_job"));
  ASSERT_NE(plugin, nullptr);
  // The job runs on the loader's thread at its own pace, so the thread's name can only be read
  // after a first run.
  ASSERT_TRUE(wait_until([&] { return plugin->job()->runs() >= 1; }));
  EXPECT_EQ(plugin->job()->thread_name(), "Plugins");
  EXPECT_TRUE(plugin->job()->daemon());
  EXPECT_TRUE(plugins->is_running());
  // Its log lines carry the loader's tag.
  EXPECT_EQ(plugins->logging_shortcut(), 'p');
  // Destroying the loader stops its thread and closes its plugins; the plugin pointer must not be
  // used from here on.
  plugins.reset();
  EXPECT_TRUE(log_.contains("stopped"));
  EXPECT_EQ(callers_of("on_close"), std::vector<std::string>{"tp_job"});
}

TEST_F(PluginsTest, HardwareSupportListsLoadedAndFailingPlugins) {
  FakeOptions ok;
  // Makes the plugin enabled without a "use_" setting, which none of the packages here has. That
  // is also why nothing is loaded at start and the failing constructor does not run yet.
  ok.always_enabled = true;
  ok.registers_keystore = KeystoreRegistration{"hardware", "tp_hw_ok_type", "OK device"};
  add_package("tp_hw_ok", ok);
  FakeOptions off;
  off.registers_keystore = KeystoreRegistration{"hardware", "tp_hw_off_type", "Disabled device"};
  add_package("tp_hw_off", off);
  FakeOptions failing;
  failing.constructor_throws = true;
  failing.registers_keystore = KeystoreRegistration{"hardware", "tp_hw_fail_type", "Failing device"};
  add_package("tp_hw_fail", failing);
  FakeOptions software;
  // Registers a keystore too, but not of the "hardware" kind, so it must stay out of the hardware
  // lists.
  software.registers_keystore = KeystoreRegistration{"software", "tp_sw_type", "Not a device"};
  add_package("tp_sw", software);
  auto plugins = make_plugins();

  EXPECT_TRUE(log_.contains("registering hardware tp_hw_ok: ('hardware', 'tp_hw_ok_type', 'OK device')"))
      << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(plugins->hw_wallets().count("tp_sw"), 0u);
  auto types = hw_keystores();
  for (const char* type : {"tp_hw_ok_type", "tp_hw_off_type", "tp_hw_fail_type"})
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
  EXPECT_EQ(std::find(types.begin(), types.end(), "tp_sw_type"), types.end());

  // Keyed by name so that the checks do not depend on the order of the rows. Only names starting
  // with "tp_" are taken, which leaves out packages this test did not register.
  std::map<std::string, HardwarePluginToScan> rows;
  for (const auto& row : plugins->get_hardware_support())
    if (row.name.rfind("tp_", 0) == 0) rows[row.name] = row;
  // The working and the failing plugin; the disabled one and the software one get no row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["tp_hw_ok"].description, "OK device");
  EXPECT_EQ(rows["tp_hw_ok"].plugin, plugins->get("tp_hw_ok"));
  EXPECT_NE(rows["tp_hw_ok"].plugin, nullptr);
  EXPECT_FALSE(rows["tp_hw_ok"].exception);
  EXPECT_EQ(rows["tp_hw_fail"].description, "Failing device");
  EXPECT_EQ(rows["tp_hw_fail"].plugin, nullptr);
  // The failure is carried in the row with its message and not thrown, so one broken plugin does
  // not hide the others.
  EXPECT_TRUE(rows["tp_hw_fail"].exception);
  EXPECT_EQ(rows["tp_hw_fail"].error, "Error loading tp_hw_fail plugin: cannot build");
  EXPECT_TRUE(log_.contains("cannot load plugin for: tp_hw_fail"));
  // The disabled one was loaded to ask it, and is not listed.
  EXPECT_NE(plugins->get("tp_hw_off"), nullptr);
}

TEST_F(PluginsTest, RegisterWalletTypeFillsPluginLoaders) {
  FakeOptions options;
  // The package needs the very type it registers. It is therefore not loaded at start and comes in
  // through the loader of that type.
  options.requires_wallet_type = {"tp_wallet_kind"};
  options.registers_wallet_type = "tp_wallet_kind";
  add_package("tp_wallet_plugin", options);
  std::vector<std::string> registered;
  std::vector<std::pair<std::string, std::string>> constructors;
  // The first callback is called when the type is registered during discovery, the second when the
  // plugin is loaded. Both refer to locals of this test, while TearDown resets the registrar only
  // after those are gone, so nothing may register in between.
  set_wallet_type_registrar({
      [&](const std::string& type) { registered.push_back(type); },
      [&](const std::string& type, BasePlugin& plugin) { constructors.emplace_back(type, plugin.name()); },
  });
  ASSERT_FALSE(find_plugin_loader("tp_wallet_kind").has_value());
  {
    auto plugins = make_plugins();
    EXPECT_TRUE(log_.contains("registering wallet type ('tp_wallet_kind', 'tp_wallet_plugin')"))
        << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(registered, std::vector<std::string>{"tp_wallet_kind"});
    // Discovery announces the type only; the constructor arrives with the plugin.
    EXPECT_TRUE(constructors.empty());
    EXPECT_EQ(plugins->get("tp_wallet_plugin"), nullptr);
    auto types = plugin_loader_wallet_types();
    EXPECT_NE(std::find(types.begin(), types.end(), "tp_wallet_kind"), types.end());

    auto loader = find_plugin_loader("tp_wallet_kind");
    ASSERT_TRUE(loader.has_value());
    (*loader)();
    EXPECT_NE(plugins->get("tp_wallet_plugin"), nullptr);
    EXPECT_EQ(constructors, (std::vector<std::pair<std::string, std::string>>{{"tp_wallet_kind", "tp_wallet_plugin"}}));
  }
  // A loader outliving its loader object refuses instead of reaching it.
  auto stale = find_plugin_loader("tp_wallet_kind");
  // The entry stays in the table after the loader's end, until TearDown removes it.
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(error_text([&] { (*stale)(); }), "the plugin loader has been closed");
}

TEST_F(PluginsTest, BasePluginDefaults) {
  add_package("tp_defaults");
  auto plugins = make_plugins();
  // Loads the plugin on request although it has no setting.
  BasePlugin& plugin = plugins->get_plugin("tp_defaults");
  EXPECT_FALSE(plugin.requires_settings());
  EXPECT_TRUE(plugin.can_user_disable());
  EXPECT_TRUE(plugin.is_available());
  EXPECT_EQ(plugin.parent(), plugins.get());
  EXPECT_EQ(plugin.config(), config_.get());
  EXPECT_EQ(plugin.wallet, nullptr);
}

// ---------------------------------------------------------------------------
// The simulated device as a plugin package

TEST_F(PluginsTest, StoredSimDeviceKeystoreLoadsAfterDiscovery) {
  // Starts from a known state, because the simulated device may already be registered in this
  // process.
  unregister_keystore("simdevice");
  unregister_sim_device_plugin_package();
  register_sim_device_plugin_package();
  // Unlike register_plugin_package(), which throws for a name it already has, this may be called
  // again.
  register_sim_device_plugin_package();  // once only
  const auto names = plugin_package_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "simdevice"), 1);

  const Bytes seed(32, 0x5a);
  SimDevice& device = add_sim_device(seed, "desk device", "soft-1");
  const json stored = sim_device_keystore_map(device, "m/84'/1'/0'", "p2wpkh");
  ASSERT_EQ(stored["type"], "hardware");
  ASSERT_EQ(stored["hw_type"], "simdevice");
  // Holds only the stored keystore, which names its kind by "hw_type". Loading it works only while
  // that kind is registered.
  JsonDB db(json{{"keystore", stored}});

  // rfind() from position 0 yields 0 only if the message starts with this text, so whatever
  // follows it is left open.
  EXPECT_EQ(error_text([&] { load_keystore(db, "keystore"); }).rfind("unknown hardware type: simdevice", 0), 0u);
  {
    // A front end the package does not serve registers nothing.
    auto plugins = make_plugins("kivy");
    EXPECT_EQ(plugins->hw_wallets().count("simdevice"), 0u);
    EXPECT_EQ(error_text([&] { load_keystore(db, "keystore"); }).rfind("unknown hardware type: simdevice", 0),
              0u);
  }
  {
    auto plugins = make_plugins("cmdline");
    ASSERT_EQ(plugins->hw_wallets().count("simdevice"), 1u);
    EXPECT_EQ(plugins->get("simdevice"), nullptr);  // registered, not loaded
    // Looks up the registered kind and loads the plugin on the way. Being declared after the
    // loader, the keystore is released before it, while the plugin still exists.
    auto keystore = load_keystore(db, "keystore");
    auto sim = std::dynamic_pointer_cast<SimDevice_KeyStore>(keystore);
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->hw_type(), "simdevice");
    EXPECT_EQ(sim->get_master_public_key(), stored["xpub"].get<std::string>());
    EXPECT_EQ(sim->label(), std::optional<std::string>("desk device"));
    // Building it loaded the plugin, which made itself the kind's plugin.
    EXPECT_NE(plugins->get("simdevice"), nullptr);
    // The cast brings both sides to the same interface, so that this compares the object the
    // keystore uses with the one the loader holds.
    EXPECT_EQ(sim->plugin(), dynamic_cast<HardwareKeystorePlugin*>(plugins->get("simdevice")));
    std::map<std::string, HardwarePluginToScan> rows;
    for (const auto& row : plugins->get_hardware_support()) rows[row.name] = row;
    ASSERT_EQ(rows.count("simdevice"), 1u);
    EXPECT_EQ(rows["simdevice"].description, "Simulated device");
    EXPECT_EQ(rows["simdevice"].plugin, plugins->get("simdevice"));
  }
  // Without the loader the device side serves the kind again.
  EXPECT_EQ(SimDevice_KeyStore::class_state().plugin(), &sim_device_plugin());
  // The registration outlives the loader; it refuses rather than reach it.
  EXPECT_EQ(error_text([&] { load_keystore(db, "keystore"); }), "the plugin loader has been closed");

  // This package did not go through add_package(), so TearDown knows nothing of it and it has to
  // be removed here, along with the simulated device.
  unregister_keystore("simdevice");
  unregister_sim_device_plugin_package();
  clear_sim_devices();
}

}  // namespace
}  // namespace vantorel
