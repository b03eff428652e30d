/*
 * Keeps a job's tasks running on the network's main server connection. start() queues a first
 * restart and subscribes to server changes; each restart takes restart_lock_, cancels the old task
 * group, installs a new one and has _start() put run_tasks() into the connection's group.
 * run_tasks() ties the two groups together, so cancelling it also cancels the job's tasks.
 */
#include "core/network_job.h"

#include <stdexcept>

#include "core/asyncio.h"

namespace vantorel {

NetworkJobOnDefaultServer::NetworkJobOnDefaultServer(NetworkInterfaceBase& network,
                                                     std::string module_and_class, char shortcut)
    : Logger(std::move(module_and_class), shortcut),
      network_(network),
      taskgroup_(std::make_shared<SilentTaskGroup>(network.event_loop())),
      restart_lock_(std::make_unique<EventLoopLock>()) {}

NetworkJobOnDefaultServer::~NetworkJobOnDefaultServer() = default;

void NetworkJobOnDefaultServer::start() {
  // The queued restart and the callback hold only this weak pointer, so neither keeps a dropped
  // job alive.
  std::weak_ptr<NetworkJobOnDefaultServer> weak = weak_from_this();
  if (weak.expired())
    throw std::logic_error("NetworkJobOnDefaultServer must be owned by a shared_ptr before start()");
  _reset();
  spawn_detached(network_.event_loop(), restart_if_alive(weak));
  restart_handle_ = register_async_callback(
      network_.callbacks(), {"default_server_changed"},
      [weak](std::string, EventArgs) { return restart_if_alive(weak); });
}

asio::awaitable<void> NetworkJobOnDefaultServer::restart_if_alive(
    std::weak_ptr<NetworkJobOnDefaultServer> weak) {
  if (auto self = weak.lock()) co_await self->_restart();
}

asio::awaitable<void> NetworkJobOnDefaultServer::stop() {
  restart_handle_.reset();
  co_await _stop();
}

std::shared_ptr<NotificationSession> NetworkJobOnDefaultServer::session() const {
  if (!interface_) throw std::logic_error("NetworkJobOnDefaultServer: no interface");
  std::shared_ptr<NotificationSession> s = interface_->session();
  if (!s) throw std::logic_error("NetworkJobOnDefaultServer: interface has no session");
  return s;
}

void NetworkJobOnDefaultServer::_reset() {
  taskgroup_ = std::make_shared<SilentTaskGroup>(network_.event_loop());
}

asio::awaitable<void> NetworkJobOnDefaultServer::_start(std::shared_ptr<ServerConnectionBase> interface) {
  interface_ = interface;
  // The group is passed by value because a later _reset() replaces taskgroup_ while this task may
  // still be joining the old one.
  interface->taskgroup().spawn(run_tasks(shared_from_this(), taskgroup_));
  co_return;
}

asio::awaitable<void> NetworkJobOnDefaultServer::run_tasks(std::shared_ptr<NetworkJobOnDefaultServer> self,
                                                           std::shared_ptr<SilentTaskGroup> group) {
  // The job's tasks live as long as this task of the connection's group: when
  // the connection ends, this task is cancelled and takes them along.
  try {
    co_await self->_start_tasks();
    co_await group->join();
  } catch (...) {
    // A handler cannot co_await, so this only requests cancellation and rethrows without waiting
    // for the tasks to finish.
    group->request_cancel();
    throw;
  }
}

asio::awaitable<void> NetworkJobOnDefaultServer::_stop() {
  std::shared_ptr<SilentTaskGroup> group = taskgroup_;
  co_await group->cancel_remaining();
}

asio::awaitable<void> NetworkJobOnDefaultServer::_restart() {
  auto self = shared_from_this();  // alive for the whole restart
  // Captures nothing: a coroutine lambda's captures stay in the closure object, while the job
  // parameter is moved into the coroutine frame.
  auto body = [](std::shared_ptr<NetworkJobOnDefaultServer> job) -> asio::awaitable<void> {
    std::shared_ptr<ServerConnectionBase> interface = job->network_.main_interface();
    if (!interface) co_return;  // called again on the next server change
    EventLoopLock::Guard guard = co_await job->restart_lock_->lock();
    // _stop() must come before _reset(): it cancels the group taskgroup_ points to, which after a
    // reset would be the new, empty one, leaving the old tasks running.
    co_await job->_stop();
    job->_reset();
    co_await job->_start(std::move(interface));
  };
  try {
    co_await log_exceptions(logger(), "_restart", body(self));
  } catch (...) {
    // Logged above; the job waits for the next server change.  Cancellation
    // passes on.
    if (is_cancellation(std::current_exception())) throw;
  }
}

}  // namespace vantorel
