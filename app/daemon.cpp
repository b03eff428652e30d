#include "app/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "app/daemon_rpc.h"
#include "app/payserver.h"
#include "core/asyncio.h"
#include "core/net_accept.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "network/exchange_rate.h"
#include "network/network.h"
#include "wallet/bip70.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel {

VantorelGui::~VantorelGui() = default;

void VantorelGui::new_window(const std::string&, const std::optional<std::string>&) {}

namespace {

std::mutex& gui_registry_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, GuiFactory>& gui_registry() {
  static std::map<std::string, GuiFactory> registry;
  return registry;
}

// Set by the stop signals (SIGINT, SIGTERM, SIGHUP) once their handler is
// installed; run_daemon ends when it sees it.
volatile std::sig_atomic_t stop_signalled = 0;

extern "C" void on_stop_signal(int) { stop_signalled = 1; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::mutex& stop_signals_lock() {
  static std::mutex lock;
  return lock;
}
bool stop_signals_installed = false;
struct sigaction previous_actions[std::size(kStopSignals)];

// Puts back what was there before install_daemon_stop_signals().
void restore_stop_signals() {
  std::lock_guard guard(stop_signals_lock());
  if (!stop_signals_installed) return;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &previous_actions[i], nullptr);
  stop_signals_installed = false;
  stop_signalled = 0;
}

// Runs the servers until one fails or the group is cancelled.  Owns what
// it uses: the daemon may end before the group has wound down.
asio::awaitable<void> run_taskgroup(const NamedLogger* log, std::shared_ptr<TaskGroup> group,
                                    std::vector<std::function<asio::awaitable<void>()>> jobs,
                                    std::shared_ptr<std::atomic<bool>> ended) {
  struct MarkEnded {
    std::shared_ptr<std::atomic<bool>> flag;
    const NamedLogger* log;
    ~MarkEnded() {
      log->info("taskgroup stopped.");
      flag->store(true);
    }
  } mark{ended, log};
  log->info("starting taskgroup.");
  try {
    for (auto& job : jobs) group->spawn(job());
    group->spawn([]() -> asio::awaitable<void> {
      for (;;) co_await sleep_for(std::chrono::hours(24));
    }());
    co_await group->join();
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (is_cancellation(error)) throw;
    log->exception("taskgroup died.", error);
  }
}

// One server of the group.  Its failure ends only itself: it is logged at
// error level and handed to the start reports of the listeners the job
// built, and the daemon goes on.
asio::awaitable<void> run_daemon_job(const NamedLogger* log, std::string name, std::function<asio::awaitable<void>()> job,
                                     std::vector<std::shared_ptr<ListenerStartReport>> reports) {
  try {
    co_await job();
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (is_cancellation(error)) throw;
    const std::string text = exception_text(error);
    for (const auto& report : reports) report->failed(text);
    // A listener's own error names it and its address.
    log->error(text.rfind(name, 0) == 0 ? text : name + " failed: " + text);
  }
  for (const auto& report : reports) report->ended();
}

// The reports added to `starts` since it held `first` of them.
std::vector<std::shared_ptr<ListenerStartReport>> reports_since(const ListenerStarts& starts, std::size_t first) {
  std::vector<std::shared_ptr<ListenerStartReport>> all = starts.reports();
  if (first >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
}

// Below this the caps of the servers (core/net_accept.h) and the daemon's
// own files may not fit.
constexpr std::size_t kComfortableOpenFiles = 1024;

}  // namespace

void install_daemon_stop_signals() {
  std::lock_guard guard(stop_signals_lock());
  if (stop_signals_installed) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &action, &previous_actions[i]);
  stop_signals_installed = true;
}

bool stop_signal_received() { return stop_signalled != 0; }

void register_gui(const std::string& name, GuiFactory factory) {
  std::lock_guard guard(gui_registry_lock());
  if (factory)
    gui_registry()[name] = std::move(factory);
  else
    gui_registry().erase(name);
}

std::vector<std::string> registered_guis() {
  std::lock_guard guard(gui_registry_lock());
  std::vector<std::string> names;
  for (const auto& [name, factory] : gui_registry()) names.push_back(name);
  return names;
}

namespace {

std::mutex& job_factories_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<DaemonJobFactory>& job_factories() {
  static std::vector<DaemonJobFactory> factories;
  return factories;
}

}  // namespace

void register_daemon_job_factory(DaemonJobFactory factory) {
  if (!factory) return;
  std::lock_guard guard(job_factories_lock());
  job_factories().push_back(std::move(factory));
}

void clear_daemon_job_factories() {
  std::lock_guard guard(job_factories_lock());
  job_factories().clear();
}

namespace {
asio::awaitable<void> run_fx_job(std::shared_ptr<FxThread> fx) { co_await fx->run(); }
}  // namespace

Daemon::Daemon(SimpleConfig& config, std::optional<int> fd, bool listen_jsonrpc)
    : Logger("daemon.Daemon"),
      config_(&config),
      taskgroup_ended_(std::make_shared<std::atomic<bool>>(false)) {
  listener_starts_ = std::make_shared<ListenerStarts>();
  lockfile_path_ = get_lockfile(config);
  // Every connection of the servers is a file: use what the system allows.
  const std::size_t open_files = raise_open_file_limit();
  if (open_files != 0 && open_files < kComfortableOpenFiles) {
    logger().warning("the limit on open files is " + std::to_string(open_files) +
                     ": the servers may run out of files before their connection caps");
  }
  if (!fd && listen_jsonrpc) {
    fd = get_file_descriptor(config);
    if (!fd) throw VantorelError("failed to lock daemon; already running?");
  }
  owns_lockfile_ = fd.has_value();
  lockfile_fd_ = fd.value_or(-1);
  const json cmdline = config.cmdline_options();
  // A GUI run opens the wallet of the path itself: only a daemon ignores it.
  const bool gui_run = cmdline.is_object() && cmdline.value("cmd", json()) == json("gui");
  if (!gui_run && cmdline.is_object() && cmdline.contains("wallet_path") && !cmdline["wallet_path"].is_null()) {
    logger().warning("Ignoring parameter 'wallet_path' for daemon. Use the load_wallet command instead.");
  }
  try {
    if (!config.get_bool("offline", false)) {
      // The gossip store and the pay and watchtower servers join the
      // network's start once they exist.
      network_ = std::make_shared<Network>(config, this);
    }
    fx_ = std::make_shared<FxThread>(config, network_.get());
    // Payment URIs that point at a request fetch it through the network's
    // proxy (none offline).
    register_payment_request_obtainer([network = std::weak_ptr<Network>(network_)]() -> json {
      auto live = network.lock();
      if (!live) return nullptr;
      return live->proxy().value_or(json(nullptr));
    });
    if (listen_jsonrpc) {
      // The server writes its address through a duplicate and closes that;
      // the lock stays with this daemon's descriptor.
      int server_fd = -1;
      if (lockfile_fd_ >= 0) {
        server_fd = ::fcntl(lockfile_fd_, F_DUPFD_CLOEXEC, 0);
        if (server_fd < 0) {
          const int error = errno;
          throw FileSystemError(error, std::string("cannot use the lockfile: ") + std::strerror(error));
        }
      }
      ListenerStarts::Scope scope(*listener_starts_);
      const std::size_t first = listener_starts_->size();
      auto server = std::make_shared<CommandsServer>(
          config, server_fd, this, network_.get(),
          [this](const json& options) -> json { return gui_request(options); });
      commands_reports_ = reports_since(*listener_starts_, first);
      set_commands_server(std::move(server));
    } else if (lockfile_fd_ >= 0) {
      ::close(std::exchange(lockfile_fd_, -1));
    }
    if (network_) {
      std::vector<NetworkJob> jobs;
      // The coroutine owns its FxThread: a lambda coroutine would read its
      // capture from a function object the network may replace.
      jobs.push_back([fx = fx_] { return run_fx_job(fx); });
      network_->start(std::move(jobs));
      // The gossip store is a cache: a failure to open it is logged there
      // and the daemon runs on.
      network_->init_channel_db();
    }
  } catch (...) {
    // Nothing of this daemon runs yet: give the network and the lockfile
    // back so that the next start finds neither taken.
    if (network_) {
      try {
        stop_network();
      } catch (...) {
      }
      network_.reset();
    }
    if (owns_lockfile_) {
      std::error_code ec;
      std::filesystem::remove(lockfile_path_, ec);
    }
    if (lockfile_fd_ >= 0) ::close(std::exchange(lockfile_fd_, -1));
    throw;
  }
  start_jobs();
}

void Daemon::start_jobs() {
  struct Job {
    std::string name;
    std::function<asio::awaitable<void>()> run;
    std::vector<std::shared_ptr<ListenerStartReport>> reports;
  };
  std::vector<Job> jobs;
  if (auto server = commands_server()) {
    jobs.push_back({"the JSON-RPC server", [server]() -> asio::awaitable<void> { co_await server->run(); },
                    commands_reports_});
  }
  if (network_) {
    // Servers built here report their start to this daemon.
    ListenerStarts::Scope scope(*listener_starts_);
    if (config().get_netaddress("payserver_address")) {
      const std::size_t first = listener_starts_->size();
      auto server = std::make_shared<PayServer>(config(), *this);
      {
        std::lock_guard guard(server_lock_);
        pay_server_ = server;
      }
      jobs.push_back({"the pay server", [server]() -> asio::awaitable<void> { co_await server->run(); },
                      reports_since(*listener_starts_, first)});
    }
    std::vector<DaemonJobFactory> factories;
    {
      std::lock_guard guard(job_factories_lock());
      factories = job_factories();
    }
    for (const auto& factory : factories) {
      const std::size_t first = listener_starts_->size();
      DaemonJob job = factory(*this);
      std::vector<std::shared_ptr<ListenerStartReport>> reports = reports_since(*listener_starts_, first);
      if (!job) {
        for (const auto& report : reports) report->ended();
        continue;
      }
      std::string name = reports.empty() ? std::string("a daemon job") : reports.front()->name();
      jobs.push_back({std::move(name), std::move(job), std::move(reports)});
    }
  }
  std::shared_ptr<EventLoop> loop = get_event_loop();
  if (!loop) {
    if (!jobs.empty()) throw std::logic_error("the daemon's servers need a running event loop");
    return;
  }
  std::vector<std::function<asio::awaitable<void>()>> wrapped;
  for (Job& job : jobs) {
    wrapped.push_back([log = &logger(), job = std::move(job)]() {
      return run_daemon_job(log, job.name, job.run, job.reports);
    });
  }
  taskgroup_ = std::make_shared<TaskGroup>(*loop);
  spawn_detached(*loop, run_taskgroup(&logger(), taskgroup_, std::move(wrapped), taskgroup_ended_));
}

Daemon::~Daemon() {
  // A network still running refers to this daemon: it ends first.
  if (network_ && !is_loop_thread()) {
    try {
      stop_network();
    } catch (...) {
    }
  }
  if (taskgroup_) taskgroup_->request_cancel();
  if (lockfile_fd_ >= 0) ::close(lockfile_fd_);
}

std::shared_ptr<PayServer> Daemon::pay_server() const {
  std::lock_guard guard(server_lock_);
  return pay_server_;
}

bool Daemon::taskgroup_closed() const { return taskgroup_ended_->load(); }

VantorelGui* Daemon::gui_object() const { return gui_pointer_.load(); }

json Daemon::gui_request(const json& config_options) {
  VantorelGui* gui = gui_object();
  if (gui == nullptr) return CommandsServer::kDaemonModeText;
  if (!gui->has_new_window()) return "error: current GUI does not support multiple windows";
  std::optional<std::string> uri;
  if (config_options.is_object() && config_options.contains("url") && config_options["url"].is_string())
    uri = config_options["url"].get<std::string>();
  gui->new_window(config().get_wallet_path(/*use_gui_last_wallet=*/true), uri);
  return "ok";
}

bool Daemon::wait_until_listening() {
  if (std::shared_ptr<EventLoop> loop = get_event_loop()) assert_not_on_loop_thread(*loop, "wait_until_listening");
  auto server = commands_server();
  auto done = [&] { return listener_starts_->settled() && (!server || server->is_listening() || !start_failures().empty()); };
  while (!done()) {
    if (taskgroup_closed() || stop_signal_received()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return start_failures().empty() && (!server || server->is_listening());
}

std::vector<std::string> Daemon::start_failures() const { return listener_starts_->failures(); }

void Daemon::run_daemon() {
  daemon_mode_.store(true);
  set_running(true);
  install_daemon_stop_signals();
  while (is_running()) {
    if (stop_signalled != 0) {
      set_running(false);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A second signal during the stop finds the handler still in place.
  on_stop();
  restore_stop_signals();
}

void Daemon::run_gui(SimpleConfig& config, Plugins* plugins) {
  set_current_thread_name("GUI");
  std::string name = config.get_string("gui", "qt");
  if (name == "lite" || name == "classic") name = "qt";
  logger().info("launching GUI: " + name);
  try {
    GuiFactory factory;
    {
      std::lock_guard guard(gui_registry_lock());
      auto it = gui_registry().find(name);
      if (it != gui_registry().end()) factory = it->second;
    }
    if (!factory) throw VantorelError("the front end \"" + name + "\" is not part of this build");
    gui_object_ = factory(config, *this, plugins);
    gui_pointer_.store(gui_object_.get());
    gui_object_->main();
  } catch (...) {
    logger().exception("GUI raised exception: " + describe_exception(std::current_exception()) +
                       ". shutting down.");
    on_stop();
    throw;
  }
  on_stop();
}

void Daemon::withdraw_address() {
  std::lock_guard guard(lockfile_lock_);
  if (!owns_lockfile_ || lockfile_fd_ < 0) return;
  if (::ftruncate(lockfile_fd_, 0) != 0) {
    logger().warning(std::string("cannot empty the lockfile: ") + std::strerror(errno));
  }
}

void Daemon::on_stop() {
  std::call_once(stop_once_, [this] {
    withdraw_address();
    if (VantorelGui* gui = gui_object()) gui->stop();
    stop_all_wallets();
    if (network_) {
      logger().info("shutting down network");
      try {
        stop_network();
      } catch (...) {
        logger().exception("error while stopping the network", std::current_exception());
      }
    }
    logger().info("stopping taskgroup");
    if (taskgroup_) {
      std::shared_ptr<EventLoop> loop = get_event_loop();
      if (loop && loop->is_running() && !is_loop_thread()) {
        try {
          auto group = taskgroup_;
          run_sync(*loop, [group]() -> asio::awaitable<void> {
            co_await wait_for(group->cancel_remaining(), std::chrono::seconds(2));
          }());
        } catch (...) {
          // A time-out or a cancellation at the end changes nothing.
        }
      } else {
        taskgroup_->request_cancel();
      }
    }
    if (owns_lockfile_) {
      logger().info("removing lockfile");
      std::error_code ec;
      std::filesystem::remove(lockfile_path_, ec);
    }
    // Only now, with the file gone, is the lock given up: a starting
    // instance that waited for it finds the path gone and makes a new one.
    {
      std::lock_guard guard(lockfile_lock_);
      if (lockfile_fd_ >= 0) ::close(std::exchange(lockfile_fd_, -1));
    }
    logger().info("stopped");
  });
}

std::shared_ptr<Abstract_Wallet> Daemon::load_wallet(const std::string& path, const std::optional<std::string>& password,
                                                     bool manual_upgrades) {
  const std::string key = standardize_path(path);
  if (auto open = get_wallet(key)) return open;
  // A wallet's journal or temporary file is not a wallet of its own.
  if (is_wallet_side_file(key)) return nullptr;
  auto storage = std::make_shared<WalletStorage>(key);
  if (!storage->file_exists()) return nullptr;
  if (storage->is_encrypted()) {
    if (!password) return nullptr;
    storage->decrypt(*password);
  }
  // The text is given back while the database is built from it; the rare
  // file that then needs the general way is read again.
  const auto reread = [&key, &password] {
    WalletStorage again(key);
    if (again.is_encrypted()) again.decrypt(*password);
    return again.take_text();
  };
  auto db = std::make_shared<WalletDB>(storage->take_text(), storage->take_journal(), manual_upgrades, reread);
  if (db->requires_split()) return nullptr;
  if (db->requires_upgrade()) return nullptr;
  if (db->get_action()) return nullptr;
  auto wallet = Wallet(db, storage, config());
  wallet->start_network(network_);
  std::lock_guard guard(wallets_lock_);
  // Another caller may have opened it meanwhile: keep the first.
  auto [it, inserted] = wallets_.emplace(key, wallet);
  if (!inserted) {
    wallet->stop();
    return it->second;
  }
  return wallet;
}

void Daemon::add_wallet(std::shared_ptr<Abstract_Wallet> wallet) {
  if (!wallet) return;
  const std::string key = standardize_path(wallet->storage_path());
  std::lock_guard guard(wallets_lock_);
  wallets_[key] = std::move(wallet);
}

std::shared_ptr<Abstract_Wallet> Daemon::get_wallet(const std::string& path) {
  const std::string key = standardize_path(path);
  std::lock_guard guard(wallets_lock_);
  auto it = wallets_.find(key);
  return it == wallets_.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<Abstract_Wallet>> Daemon::get_wallets() {
  std::lock_guard guard(wallets_lock_);
  return wallets_;
}

bool Daemon::stop_wallet(const std::string& path) {
  const std::string key = standardize_path(path);
  std::shared_ptr<Abstract_Wallet> wallet;
  {
    std::lock_guard guard(wallets_lock_);
    auto it = wallets_.find(key);
    if (it == wallets_.end()) return false;
    wallet = std::move(it->second);
    wallets_.erase(it);
  }
  wallet->stop();
  return true;
}

bool Daemon::delete_wallet(const std::string& path) {
  stop_wallet(path);
  const std::string key = standardize_path(path);
  std::error_code ec;
  if (is_wallet_side_file(key)) return false;
  if (!std::filesystem::exists(key, ec)) return false;
  if (!std::filesystem::remove(key, ec)) return false;
  // Its journal goes with it.
  std::filesystem::remove(WalletStorage::journal_path_of(key), ec);
  return true;
}

void Daemon::stop_all_wallets() {
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> wallets;
  {
    std::lock_guard guard(wallets_lock_);
    wallets.swap(wallets_);
  }
  for (auto& [key, wallet] : wallets) wallet->stop();
}

void Daemon::set_commands_server(std::shared_ptr<CommandsServer> server) {
  std::lock_guard guard(server_lock_);
  commands_server_ = std::move(server);
}

std::shared_ptr<CommandsServer> Daemon::commands_server() const {
  std::lock_guard guard(server_lock_);
  return commands_server_;
}

void Daemon::on_rpc_credential_changed(const std::string& key, const json& value) {
  auto server = commands_server();
  if (!server || (key != "rpcuser" && key != "rpcpassword")) return;
  const std::string text = rpc_credential_text(value).value_or("");
  if (text.empty()) {
    // A cleared credential makes a new user and password at once, stored
    // and saved as the client will read them: server and client agree,
    // and nobody gets in with an empty one.
    auto [user, password] = get_rpc_credentials(config());
    server->set_credentials(std::move(user), std::move(password));
    return;
  }
  auto [user, password] = server->credentials();
  (key == "rpcuser" ? user : password) = text;
  server->set_credentials(std::move(user), std::move(password));
}

void Daemon::stop_network() {
  std::call_once(network_stop_once_, [this] { network_->stop(); });
}

void Daemon::set_running(bool running) {
  std::lock_guard guard(running_lock_);
  running_ = running;
}

bool Daemon::is_running() const {
  // Without its command server nobody can reach or stop a daemon: its
  // failure ends the daemon mode (the other servers do not).
  const bool commands_failed =
      std::any_of(commands_reports_.begin(), commands_reports_.end(),
                  [](const auto& report) { return report->state() == ListenerStartReport::State::failed; });
  std::lock_guard guard(running_lock_);
  return running_ && !taskgroup_closed() && !commands_failed;
}

void Daemon::stop() {
  set_running(false);
  // In daemon mode the process ends now: from this moment its lockfile
  // names no instance, so that a start right after the stop waits for the
  // lock (the file is removed and the lock given up at the end of the
  // orderly stop) instead of finding this one still running.
  if (daemon_mode_.load()) withdraw_address();
}

}  // namespace vantorel
