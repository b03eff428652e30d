/*
 * Checks events against a fixed table and queues a delivery on the event loop for each
 * registration listed under the event's name. A registration is one shared object, reachable from
 * its handle, from the per-event lists and from deliveries already queued; its alive flag decides
 * at delivery time whether the callback still runs. Triggering validates, settles the loop, copies
 * the list and posts, while the calls happen later in deliver. callback_lock guards the lists and
 * loop_lock the loop pointer; trigger_callback takes them one after the other, and no callback
 * runs under either.
 */
#include "core/callback_mgr.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/json.h"

namespace vantorel {

// ---------------------------------------------------------------------------
// The event table.

namespace {

using K = EventArgKind;

// The spans in the event table point into these arrays, so they need static storage. An event
// listed with kNone takes no arguments.
constexpr std::array<K, 0> kNone{};
constexpr std::array<K, 1> kJsonOrNone{K::JsonOrNone};
constexpr std::array<K, 1> kText{K::Text};
constexpr std::array<K, 1> kJson{K::Json};
constexpr std::array<K, 1> kInt{K::Int};
constexpr std::array<K, 3> kThreeInts{K::Int, K::Int, K::Int};
constexpr std::array<K, 3> kVerified{K::Wallet, K::Text, K::TxMinedInfo};
constexpr std::array<K, 1> kWallet{K::Wallet};
constexpr std::array<K, 2> kWalletTx{K::Wallet, K::Transaction};
constexpr std::array<K, 3> kRequestStatus{K::Wallet, K::Text, K::Int};
constexpr std::array<K, 2> kWalletKey{K::Wallet, K::Text};
constexpr std::array<K, 3> kWalletKeyReason{K::Wallet, K::Text, K::Text};
constexpr std::array<K, 2> kHashChannelId{K::Bytes, K::Bytes};
constexpr std::array<K, 3> kHtlcAdded{K::Channel, K::Htlc, K::Int};
constexpr std::array<K, 2> kWalletChannel{K::Wallet, K::Channel};

// The count must match the rows: one row too many does not compile, and one too few leaves a blank
// entry at the end that an empty name would find.
const std::array<EventSpec, 29> kEventTable{{
    {"network_updated", kNone},
    {"blockchain_updated", kNone},
    {"default_server_changed", kNone},
    {"proxy_set", kJsonOrNone},           // proxy settings map
    {"status", kNone},
    {"banner", kText},                    // banner text
    {"fee", kJson},                       // confirmation target -> fee rate
    {"fee_histogram", kJson},             // [[fee rate, size], ...]
    {"servers", kJson},                   // known servers
    {"cert_mismatch", kNone},
    {"verified", kVerified},              // wallet, tx hash, TxMinedInfo
    {"wallet_updated", kWallet},
    {"new_transaction", kWalletTx},
    {"request_status", kRequestStatus},   // wallet, request key, status code
    {"invoice_status", kWalletKey},       // wallet, invoice key
    {"payment_succeeded", kWalletKey},
    {"payment_failed", kWalletKeyReason}, // wallet, invoice key, reason
    {"ln_payment_completed", kHashChannelId},
    {"ln_payment_failed", kHashChannelId},
    {"htlc_added", kHtlcAdded},           // channel, HTLC, direction
    {"channel", kWalletChannel},
    {"channels_updated", kWallet},
    {"channel_db", kThreeInts},           // nodes, channels, policies
    {"ln_gossip_sync_progress", kNone},
    {"gossip_db_loaded", kNone},
    {"gossip_peers", kInt},
    {"unknown_channels", kInt},
    {"on_quotes", kNone},
    {"on_history", kNone},
}};

// Used only in the error text of check_arguments. There is no default case, so a compiler can warn
// when a new kind is not handled; the "?" is for values outside the enumeration.
const char* kind_name(EventArgKind kind) {
  switch (kind) {
    case K::Bool: return "bool";
    case K::Int: return "integer";
    case K::Real: return "real";
    case K::Text: return "text";
    case K::Bytes: return "bytes";
    case K::Json: return "json";
    case K::JsonOrNone: return "json or none";
    case K::TxMinedInfo: return "TxMinedInfo";
    case K::Wallet: return "wallet";
    case K::Transaction: return "transaction";
    case K::Channel: return "channel";
    case K::Htlc: return "HTLC";
  }
  return "?";
}

const EventSpec& require_event(std::string_view name) {
  const EventSpec* decl = find_event_spec(name);
  if (decl == nullptr) throw std::logic_error("unknown event: " + std::string(name));
  return *decl;
}

// The count is compared first, which keeps decl.args[i] in range in the loop. Positions in the
// message count from 0: "verified" with a text in front gives "argument 0 must be wallet", and
// with two arguments "takes 3 arguments, not 2".
void check_arguments(const EventSpec& decl, const EventArgs& args) {
  if (args.size() != decl.args.size())
    throw std::logic_error("event " + std::string(decl.name) + " takes " +
                           std::to_string(decl.args.size()) + " arguments, not " +
                           std::to_string(args.size()));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!event_arg_matches(args[i], decl.args[i]))
      throw std::logic_error("event " + std::string(decl.name) + ": argument " + std::to_string(i) +
                             " must be " + kind_name(decl.args[i]));
  }
}

// Refuses both another alternative and an empty shared_ptr of the right type, so a callback may
// dereference a pointer argument that passed the check.
template <typename P>
bool holds_non_null(const EventArg& arg) {
  const P* p = std::get_if<P>(&arg);
  return p != nullptr && *p != nullptr;
}

}  // namespace

std::span<const EventSpec> event_table() { return kEventTable; }

const EventSpec* find_event_spec(std::string_view name) {
  for (const EventSpec& decl : kEventTable)
    if (decl.name == name) return &decl;
  return nullptr;
}

// Matches the exact alternative without conversion: a bool or a double is not an Int. For
// JsonOrNone, "none" is the monostate; a null JSON pointer is refused there too.
bool event_arg_matches(const EventArg& arg, EventArgKind kind) {
  switch (kind) {
    case K::Bool: return std::holds_alternative<bool>(arg);
    case K::Int: return std::holds_alternative<std::int64_t>(arg);
    case K::Real: return std::holds_alternative<double>(arg);
    case K::Text: return std::holds_alternative<std::string>(arg);
    case K::Bytes: return std::holds_alternative<EventBytes>(arg);
    case K::Json: return holds_non_null<std::shared_ptr<const json>>(arg);
    case K::JsonOrNone:
      return std::holds_alternative<std::monostate>(arg) ||
             holds_non_null<std::shared_ptr<const json>>(arg);
    case K::TxMinedInfo: return holds_non_null<std::shared_ptr<const TxMinedInfo>>(arg);
    case K::Wallet: return holds_non_null<std::shared_ptr<AddressSynchronizer>>(arg);
    case K::Transaction: return holds_non_null<std::shared_ptr<const Transaction>>(arg);
    case K::Channel: return holds_non_null<std::shared_ptr<ln::AbstractChannel>>(arg);
    case K::Htlc: return holds_non_null<std::shared_ptr<const ln::UpdateAddHtlc>>(arg);
  }
  return false;
}

// Callbacks read the argument later on the loop, so the copy keeps them independent of what the
// caller does with its own value meanwhile.
EventArg json_arg(const json& value) { return std::make_shared<const json>(value); }

// ---------------------------------------------------------------------------
// Registrations.

namespace detail {

struct CallbackRegistration {
  // Weak, because the manager's lists own the registration: a strong pointer would close a cycle,
  // and a handle would keep the state of a destroyed manager.
  std::weak_ptr<CallbackManagerState> manager;
  std::vector<std::string> events;
  CallbackManager::Dispatcher dispatcher;
  // Allocated apart from the registration so that a dispatcher can keep the flag for work that
  // outlasts its call, without keeping the registration itself.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // Held while the dispatcher runs, so that unregistering from another
  // thread waits for a running call to end.
  std::mutex call_mutex;
  // The default id belongs to no thread, so it compares unequal to any caller while no call is
  // running.
  std::atomic<std::thread::id> calling_thread{};
};

struct CallbackManagerState {
  mutable std::mutex callback_lock;
  // std::less<> allows lookups by string_view without building a string.
  std::map<std::string, std::vector<std::shared_ptr<CallbackRegistration>>, std::less<>> callbacks;
  mutable std::mutex loop_lock;
  std::shared_ptr<EventLoop> loop;

  // One pass over a list drops every copy of the registration, so an event named twice in
  // reg->events may already have lost its key the second time; hence the continue. Empty lists are
  // erased with their key.
  void remove(const std::shared_ptr<CallbackRegistration>& reg) {
    std::lock_guard lock(callback_lock);
    for (const std::string& event : reg->events) {
      auto it = callbacks.find(event);
      if (it == callbacks.end()) continue;
      auto& list = it->second;
      list.erase(std::remove(list.begin(), list.end(), reg), list.end());
      if (list.empty()) callbacks.erase(it);
    }
  }
};

}  // namespace detail

namespace {

// The order matters: the flag is cleared before waiting on call_mutex, and deliver reads the flag
// while holding that mutex. After the wait, a delivery has therefore either finished or will
// return without calling. The exchange lets just the first caller touch the lists.
void unregister(const std::shared_ptr<detail::CallbackRegistration>& reg) noexcept {
  if (!reg) return;
  bool was_alive = reg->alive->exchange(false);
  if (was_alive) {
    if (auto manager = reg->manager.lock()) {
      try {
        // This function is noexcept, so a failure here is swallowed; the flag is already false,
        // and deliver skips the registration even if it is still listed.
        manager->remove(reg);
      } catch (...) {
      }
    }
  }
  // Wait for a call running on another thread (never for our own).
  if (reg->calling_thread.load() != std::this_thread::get_id()) {
    // deliver holds this non-recursive mutex during the call, so a callback that resets its own
    // handle would deadlock here without the thread check.
    std::lock_guard wait(reg->call_mutex);
  }
}

// Runs on the loop, possibly long after the trigger. The flag must be read after the lock is
// taken, or a reset could finish between the check and the call.
void deliver(EventLoop& loop, const std::shared_ptr<detail::CallbackRegistration>& reg,
             const std::string& event, const EventArgs& args) {
  std::lock_guard call(reg->call_mutex);
  if (!reg->alive->load()) return;
  reg->calling_thread.store(std::this_thread::get_id());
  try {
    reg->dispatcher(loop, event, args, reg->alive);
  } catch (...) {
    // Catching here keeps the exception out of the loop and lets the thread id below be cleared
    // after a failed call as well.
    report_loop_exception("Exception in callback for event " + event, std::current_exception());
  }
  reg->calling_thread.store(std::thread::id());
}

}  // namespace

// The old registration is fully ended, including any wait, before the new one is taken over.
// Without the self check, a self-move would unregister the callback.
CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    reset();
    reg_ = std::move(other.reg_);
  }
  return *this;
}

// The member is emptied before the wait, so active() is already false if the callback asks during
// it, and a second reset does nothing.
void CallbackHandle::reset() noexcept {
  auto reg = std::move(reg_);
  reg_.reset();
  unregister(reg);
}

bool CallbackHandle::active() const noexcept { return reg_ && reg_->alive->load(); }

// ---------------------------------------------------------------------------

CallbackManager::CallbackManager() : state_(std::make_shared<detail::CallbackManagerState>()) {}
// Handles may outlive the manager: once the state is gone their weak pointer no longer locks, and
// unregistering just clears the flag and waits.
CallbackManager::~CallbackManager() = default;

CallbackHandle CallbackManager::register_callback(std::vector<std::string> events, Callback callback) {
  if (!callback) throw std::logic_error("register_callback: empty callback");
  // Wrapping the callback as a dispatcher gives both forms one delivery path; the loop and the
  // flag are dropped.
  return register_dispatcher(
      std::move(events),
      [callback = std::move(callback)](EventLoop&, const std::string& event, const EventArgs& args,
                                       const std::shared_ptr<const std::atomic<bool>>&) {
        callback(event, args);
      });
}

CallbackHandle CallbackManager::register_dispatcher(std::vector<std::string> events,
                                                    Dispatcher dispatcher) {
  if (!dispatcher) throw std::logic_error("register_callback: empty callback");
  // All names are checked before anything is listed, so an unknown one leaves the lists untouched.
  for (const std::string& event : events) require_event(event);
  auto reg = std::make_shared<detail::CallbackRegistration>();
  reg->manager = state_;
  reg->events = std::move(events);
  reg->dispatcher = std::move(dispatcher);
  {
    std::lock_guard lock(state_->callback_lock);
    // The registration is complete by now, since another thread may trigger it as soon as it is
    // listed. A name given twice lists it twice.
    for (const std::string& event : reg->events) state_->callbacks[event].push_back(reg);
  }
  return CallbackHandle(std::move(reg));
}

// Deliveries already posted stay with the earlier loop. Setting null makes the next trigger
// capture the process's loop again.
void CallbackManager::set_loop(std::shared_ptr<EventLoop> loop) {
  std::lock_guard lock(state_->loop_lock);
  state_->loop = std::move(loop);
}

std::shared_ptr<EventLoop> CallbackManager::loop() const {
  std::lock_guard lock(state_->loop_lock);
  return state_->loop;
}

std::size_t CallbackManager::callback_count(std::string_view event) const {
  std::lock_guard lock(state_->callback_lock);
  auto it = state_->callbacks.find(event);
  return it == state_->callbacks.end() ? 0 : it->second.size();
}

// The loop is settled before the list is looked up, so a first trigger without a running loop
// throws even when nobody listens.
void CallbackManager::trigger_callback(std::string_view event, EventArgs args) {
  const EventSpec& decl = require_event(event);
  check_arguments(decl, args);

  std::shared_ptr<EventLoop> loop;
  {
    std::lock_guard lock(state_->loop_lock);
    if (!state_->loop) {
      std::shared_ptr<EventLoop> current = get_event_loop();
      if (!current || !current->is_running())
        throw std::logic_error("trigger_callback: the event loop is not running");
      state_->loop = std::move(current);
    }
    loop = state_->loop;
  }

  std::vector<std::shared_ptr<detail::CallbackRegistration>> targets;
  {
    std::lock_guard lock(state_->callback_lock);
    auto it = state_->callbacks.find(event);
    if (it == state_->callbacks.end()) return;
    // The copy lets the posting go on without the lock; callbacks registered after this point miss
    // this event.
    targets = it->second;
  }
  if (targets.empty()) return;

  // The view may refer to memory of the caller that is gone at delivery, so the name is copied.
  // All handlers share one name and one argument list.
  auto shared_event = std::make_shared<const std::string>(event);
  auto shared_args = std::make_shared<const EventArgs>(std::move(args));
  // The handlers live in the loop's own queue, so a plain pointer to the
  // loop is enough (and keeps the loop free of reference cycles).
  EventLoop* target_loop = loop.get();
  // Each handler holds its own reg pointer, which keeps the registration in existence until the
  // handler runs, even if its handle is destroyed first.
  for (auto& reg : targets) {
    asio::post(target_loop->get_executor(), [target_loop, reg, shared_event, shared_args] {
      deliver(*target_loop, reg, *shared_event, *shared_args);
    });
  }
}

// ---------------------------------------------------------------------------

CallbackManager& callback_mgr() {
  // Never destroyed: handles in objects of static lifetime may outlive it.
  static CallbackManager* manager = new CallbackManager();
  return *manager;
}

CallbackHandle register_callback(std::vector<std::string> events, CallbackManager::Callback callback) {
  return callback_mgr().register_callback(std::move(events), std::move(callback));
}

void unregister_callback(CallbackHandle& handle) noexcept { handle.reset(); }

}  // namespace vantorel
