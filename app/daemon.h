// The daemon: the long-lived object of a GUI or daemon process.  It owns
// the network (none when offline), keeps the open wallets by standardised
// path, runs the JSON-RPC command server, the pay server and the jobs that
// later libraries register (the watchtower server) as jobs of one task
// group on the event loop,
// runs the front end, and performs the orderly stop that removes the
// lockfile.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/gui_contract.h"
#include "core/asyncio_fwd.h"
#include "core/logging.h"

namespace vantorel {

class SimpleConfig;
class Abstract_Wallet;
class CommandsServer;
class Daemon;
class FxThread;
class ListenerStartReport;
class ListenerStarts;
class Network;
class PayServer;
class Plugins;
class TaskGroup;

// A job of the daemon's task group.
using DaemonJob = std::function<Awaitable<void>()>;
// Called once by every daemon with a network, as it starts its jobs (on
// the thread that builds the daemon): the job to add, or an empty function
// for none.  Libraries above app (the Lightning node's watchtower server)
// add their servers this way.
using DaemonJobFactory = std::function<DaemonJob(Daemon& daemon)>;
// Adds a factory for the daemons built afterwards (at program start).
void register_daemon_job_factory(DaemonJobFactory factory);
// Removes every registered factory (tests).
void clear_daemon_job_factories();

// Routes SIGINT, SIGTERM and SIGHUP to the daemon's orderly stop: once
// installed, such a signal makes run_daemon() end (also when it came before
// run_daemon() started).  Installed once per process; run_daemon() installs
// them itself when nobody did.
void install_daemon_stop_signals();
// Whether such a signal has come since they were installed.
bool stop_signal_received();

class Daemon : public Logger, public CommandDaemon {
 public:
  // The start of a GUI or daemon process.  Without a lockfile descriptor a
  // listening daemon takes the lockfile itself (VantorelError "failed to
  // lock daemon; already running?" when another instance holds it).  The
  // daemon owns the descriptor, and with it the lockfile's lock, until
  // on_stop() or its end.  When listening, the command server runs as a
  // job of the task group on the process's event loop and writes the
  // lockfile once it listens.
  explicit Daemon(SimpleConfig& config, std::optional<int> fd = std::nullopt, bool listen_jsonrpc = true);
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  SimpleConfig& config() const noexcept { return *config_; }
  // The one network of the process, started at construction; null when the
  // program runs offline.
  std::shared_ptr<Network> network() const { return network_; }
  // The fiat-rate job, built with the network (without one when offline,
  // and then it fetches nothing); its loop runs as the network's job.
  std::shared_ptr<FxThread> fx() const { return fx_; }

  // Opens and starts a wallet, or returns the one already open under the
  // path (without checking the password again).  None for a missing file,
  // an encrypted file without a password, a file that needs splitting, an
  // upgrade (with manual upgrades) or a pending wizard step.  A wrong
  // password raises the storage's error.
  std::shared_ptr<Abstract_Wallet> load_wallet(const std::string& path, const std::optional<std::string>& password,
                                               bool manual_upgrades = true) override;
  // Records a wallet somebody else opened, under its standardised path.
  void add_wallet(std::shared_ptr<Abstract_Wallet> wallet);
  std::shared_ptr<Abstract_Wallet> get_wallet(const std::string& path) override;
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> get_wallets() override;
  // Removes the wallet from the map and stops it; whether one was open.
  bool stop_wallet(const std::string& path) override;
  // stop_wallet, then deletes the file; whether a file was deleted.
  bool delete_wallet(const std::string& path);
  // Stops every open wallet (each saves itself).
  void stop_all_wallets();

  // The command server whose live credentials setconfig changes.
  void set_commands_server(std::shared_ptr<CommandsServer> server);
  std::shared_ptr<CommandsServer> commands_server() const;
  void on_rpc_credential_changed(const std::string& key, const json& value) override;

  void set_running(bool running);
  // The running flag, the task group not closed, and the command server
  // (when there is one) not failed.
  bool is_running() const;
  // Clears the running flag (the stop command).  In daemon mode the poll
  // loop then ends, and the lockfile is emptied at once (it then names no
  // instance, as while one starts); a GUI process keeps running until its
  // front end ends.
  void stop() override;

  // Waits until every listener of the start (the command server, the pay
  // server, the servers of registered jobs) listens or has failed, or
  // until the task group has ended or a stop signal has come.  True when
  // all listen (the command server with its lockfile written); else
  // start_failures() says why.  Not on the loop thread.
  bool wait_until_listening();
  // The failures of the listeners' start, one text each naming the server
  // and its address ("the pay server cannot listen on 127.0.0.1:8080:
  // Address already in use").  A listener never ends the daemon: after the
  // start its failure is only logged, at error level.
  std::vector<std::string> start_failures() const;
  // Daemon mode: polls every 0.1 s while running (SIGINT, SIGTERM or SIGHUP
  // clears the flag), then on_stop().  Called on the main thread.
  void run_daemon();
  // GUI mode: builds the front end named by the setting `gui` and runs it on
  // this thread; on_stop() runs afterwards in every case.  What the front
  // end raises is logged and passed on.
  void run_gui(SimpleConfig& config, Plugins* plugins);
  // The final stop, once: the lockfile emptied, the front end, the
  // wallets, the network, the task group (waiting at most 2 s), then the
  // lockfile (removed, then its lock given up).  Not on the loop thread.
  void on_stop();

  // The pay server while one runs (`payserver_address` set and a network).
  std::shared_ptr<PayServer> pay_server() const;

  // The reply to a second start's `gui` request (event loop).
  json gui_request(const json& config_options);
  // The front end while one runs.
  VantorelGui* gui_object() const;
  // Whether the task group has ended.
  bool taskgroup_closed() const;

 private:
  void start_jobs();
  // Empties the lockfile this daemon holds (keeping its lock).
  void withdraw_address();
  // Stops the network once (blocking; not on the loop thread).
  void stop_network();

  SimpleConfig* config_;
  std::shared_ptr<Network> network_;
  std::shared_ptr<FxThread> fx_;
  std::once_flag network_stop_once_;
  mutable std::mutex running_lock_;
  bool running_ = false;
  mutable std::mutex wallets_lock_;
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> wallets_;
  mutable std::mutex server_lock_;
  std::shared_ptr<CommandsServer> commands_server_;
  std::shared_ptr<PayServer> pay_server_;
  // The start reports of the listeners, and those of the command server.
  std::shared_ptr<ListenerStarts> listener_starts_;
  std::vector<std::shared_ptr<ListenerStartReport>> commands_reports_;
  std::shared_ptr<TaskGroup> taskgroup_;
  std::shared_ptr<std::atomic<bool>> taskgroup_ended_;
  std::unique_ptr<VantorelGui> gui_object_;
  std::atomic<VantorelGui*> gui_pointer_{nullptr};
  // The lockfile belongs to this process (taken here or handed over).
  bool owns_lockfile_ = false;
  // Holds the lockfile's lock while open; guarded by lockfile_lock_.
  std::mutex lockfile_lock_;
  int lockfile_fd_ = -1;
  // run_daemon() runs: the stop command ends the process.
  std::atomic<bool> daemon_mode_{false};
  std::string lockfile_path_;
  std::once_flag stop_once_;
};

}  // namespace vantorel
