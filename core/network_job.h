// Jobs that follow the network's main server (the history synchroniser, the
// SPV verifier, the Lightning channel verifier).  A job runs its tasks in
// the main server connection's own task group, so they end with that
// connection, and restarts on every "default_server_changed".
//
// The network subsystem implements the two small interfaces below; core
// knows nothing else about it.
#pragma once

#include <memory>
#include <string>

#include "core/asyncio_fwd.h"
#include "core/callback_mgr.h"
#include "core/logging.h"

namespace vantorel {

class NotificationSession;
class EventLoopLock;
class SilentTaskGroup;
class TaskGroup;

// One live server connection (implemented by the network's Interface).
class ServerConnectionBase {
 public:
  virtual ~ServerConnectionBase() = default;
  // The connection's own task group; it ends with the connection.
  virtual TaskGroup& taskgroup() = 0;
  // The open protocol session, or null.
  virtual std::shared_ptr<NotificationSession> session() const = 0;
};

// The network manager as seen by main-server jobs.
class NetworkInterfaceBase {
 public:
  virtual ~NetworkInterfaceBase() = default;
  virtual EventLoop& event_loop() = 0;
  // The current main server connection, or null.
  virtual std::shared_ptr<ServerConnectionBase> main_interface() const = 0;
  // The bus on which "default_server_changed" arrives.
  virtual CallbackManager& callbacks() { return callback_mgr(); }
};

// Base of the jobs bound to the main server.  Construction does no work
// (virtual calls cannot reach a subclass from a constructor); start() does
// what construction does in the design: _reset(), schedule _restart() on the
// loop, and register _restart for "default_server_changed".  A job must be
// owned by a std::shared_ptr when start() is called (its tasks keep it
// alive while they run).
class NetworkJobOnDefaultServer : public Logger,
                                  public std::enable_shared_from_this<NetworkJobOnDefaultServer> {
 public:
  NetworkJobOnDefaultServer(NetworkInterfaceBase& network,
                            std::string module_and_class = "util.NetworkJobOnDefaultServer",
                            char shortcut = 0);
  ~NetworkJobOnDefaultServer() override;

  // Any thread.
  void start();
  // Unregisters _restart from the bus and cancels what remains of the job's
  // tasks.  On the loop.
  virtual Awaitable<void> stop();

  NetworkInterfaceBase& network() const noexcept { return network_; }
  // The connection the job runs on (null before the first start).
  std::shared_ptr<ServerConnectionBase> interface() const { return interface_; }
  // The job's current task group (replaced by every _reset()).
  SilentTaskGroup& taskgroup() const { return *taskgroup_; }
  // The current connection's session, which must exist (std::logic_error).
  virtual std::shared_ptr<NotificationSession> session() const;

 protected:
  // Fresh per-connection state; subclasses clear theirs and call the base.
  virtual void _reset();
  // Records the connection and runs _start_tasks inside its task group.
  virtual Awaitable<void> _start(std::shared_ptr<ServerConnectionBase> interface);
  // Spawns the job's tasks into taskgroup().
  virtual Awaitable<void> _start_tasks() = 0;
  // Cancels what remains in the job's task group.
  virtual Awaitable<void> _stop();
  // Restarts on the current main server (errors logged; no main server:
  // nothing happens).  Never overlaps another restart of the same job.
  virtual Awaitable<void> _restart();

 private:
  static Awaitable<void> run_tasks(std::shared_ptr<NetworkJobOnDefaultServer> self,
                                         std::shared_ptr<SilentTaskGroup> group);
  static Awaitable<void> restart_if_alive(std::weak_ptr<NetworkJobOnDefaultServer> self);

  NetworkInterfaceBase& network_;
  std::shared_ptr<ServerConnectionBase> interface_;
  std::shared_ptr<SilentTaskGroup> taskgroup_;
  std::unique_ptr<EventLoopLock> restart_lock_;
  CallbackHandle restart_handle_;
};

}  // namespace vantorel
