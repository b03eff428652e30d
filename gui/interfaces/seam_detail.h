// What the seam's own sources share: the thread rules of blocking calls,
// the wallet view's factory and the translation of bus events into plain
// values.  Not for the front ends.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/callback_mgr.h"
#include "gui/interfaces/events.h"
#include "gui/interfaces/wallet.h"

namespace vantorel {
class Abstract_Wallet;
class AddressSynchronizer;
class Daemon;
class Network;
class Plugins;
namespace interfaces {
class Node;
}
namespace interfaces::detail {

// Where a blocking call may run: not on the GUI thread (once it is known)
// and not on an event-loop thread (the process's, or the network's).
class ThreadRules {
 public:
  explicit ThreadRules(std::weak_ptr<Network> network = {}) : network_(std::move(network)) {}
  void set_gui_thread(std::thread::id id) { gui_thread_.store(id); }
  std::thread::id gui_thread() const { return gui_thread_.load(); }
  // std::logic_error "<what>: blocking call on the GUI thread" / "... on
  // the event loop thread".
  void assert_may_block(const char* what) const;

 private:
  std::atomic<std::thread::id> gui_thread_{};
  std::weak_ptr<Network> network_;
};

// The key of a wallet: its standardised storage path; empty for a wallet
// without a file.
std::string wallet_key(const Abstract_Wallet& wallet);
// The key of a bus wallet argument; empty when it is not a wallet (the
// Lightning chain watcher) or has no file.
std::string wallet_key(const AddressSynchronizer& adb);

// The bus event as plain values: the first wallet argument becomes the
// event's wallet key and leaves the arguments.
Event translate_event(const std::string& name, const EventArgs& args);

std::unique_ptr<Wallet> make_wallet(std::shared_ptr<Abstract_Wallet> wallet, std::shared_ptr<const ThreadRules> rules);

// What a node or wallet view stands on, for the seam's other sources (the
// calls of one topic live in a file of their own).  std::logic_error for a
// view that was not made by make_node / make_wallet.
Daemon& daemon_of(Node& node);
Plugins* plugins_of(Node& node);
std::shared_ptr<const ThreadRules> rules_of(Node& node);
std::shared_ptr<Abstract_Wallet> wallet_of(const Wallet& wallet);
// The daemon's wallet behind a view; none for a view of another kind (the
// tests' stand-ins).
std::shared_ptr<Abstract_Wallet> daemon_wallet(const Wallet& wallet);
std::shared_ptr<const ThreadRules> rules_of(const Wallet& wallet);

}  // namespace interfaces::detail
}  // namespace vantorel
