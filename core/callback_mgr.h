// The process-wide event bus.  Components register callbacks by event name
// and get a handle back; destroying the handle unregisters the callback, so
// no callback outlives the object that registered it.  trigger_callback may
// be called from any thread: it never runs a callback itself but posts
// every callback to the event loop, where it is called as
// callback(event, args).
//
// Arguments are typed (EventArg); every event of the program is listed in
// one table (event_table) with the kinds of its arguments, and triggering
// or registering an unknown event, or triggering with arguments of the
// wrong kinds, is a programming error (std::logic_error).
//
// Light header: no Boost.Asio.  Asynchronous callbacks are registered
// through register_async_callback in core/asyncio.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/json.h"

namespace vantorel {

class EventLoop;
struct TxMinedInfo;
class AddressSynchronizer;
class Transaction;
namespace ln {
class AbstractChannel;
class UpdateAddHtlc;
}  // namespace ln

// One argument of an event.  Wallets (and the Lightning chain watcher) travel
// as their AddressSynchronizer base; JSON values (fee maps, proxy settings,
// server lists, histograms) as shared immutable values.
using EventBytes = std::vector<std::uint8_t>;
using EventArg = std::variant<std::monostate,                         // none
                              bool,                                   //
                              std::int64_t,                           // counts, status codes, direction
                              double,                                 //
                              std::string,                            // texts, hashes in hex, keys
                              EventBytes,                             // payment hash, channel id
                              std::shared_ptr<const json>,            // maps and lists
                              std::shared_ptr<const TxMinedInfo>,     //
                              std::shared_ptr<AddressSynchronizer>,   // wallet or chain watcher
                              std::shared_ptr<const Transaction>,     //
                              std::shared_ptr<ln::AbstractChannel>,   //
                              std::shared_ptr<const ln::UpdateAddHtlc>>;  //
using EventArgs = std::vector<EventArg>;

// A JSON argument (copies the value).
EventArg json_arg(const json& value);

// The argument at `index` as T; std::bad_variant_access / std::out_of_range
// when it is not there.
template <typename T>
const T& event_arg(const EventArgs& args, std::size_t index) {
  return std::get<T>(args.at(index));
}

// Kinds of arguments in the event table.
enum class EventArgKind : std::uint8_t {
  Bool,
  Int,
  Real,
  Text,
  Bytes,
  Json,
  JsonOrNone,  // a JSON value, or none (proxy_set without a proxy)
  TxMinedInfo,
  Wallet,
  Transaction,
  Channel,
  Htlc,
};

struct EventSpec {
  std::string_view name;
  std::span<const EventArgKind> args;
};

// Every event of the program, with the kinds of its arguments.
std::span<const EventSpec> event_table();
// The entry of an event; null when the name is not an event.
const EventSpec* find_event_spec(std::string_view name);
// Whether `arg` is of `kind`.
bool event_arg_matches(const EventArg& arg, EventArgKind kind);

class CallbackManager;
namespace detail {
struct CallbackRegistration;
struct CallbackManagerState;
}  // namespace detail

// Registration of one callback.  Move-only; destruction (or reset())
// unregisters it.  Once reset() has returned the callback will not be
// called again, and a call that was running on another thread has ended
// (a reset() from inside the callback itself does not wait).
class CallbackHandle {
 public:
  CallbackHandle() noexcept = default;
  CallbackHandle(CallbackHandle&&) noexcept = default;
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle() { reset(); }

  void reset() noexcept;
  // Registered and not yet unregistered.
  bool active() const noexcept;

 private:
  friend class CallbackManager;
  explicit CallbackHandle(std::shared_ptr<detail::CallbackRegistration> reg) noexcept
      : reg_(std::move(reg)) {}
  std::shared_ptr<detail::CallbackRegistration> reg_;
};

class CallbackManager {
 public:
  using Callback = std::function<void(const std::string& event, const EventArgs& args)>;
  // Low-level form used by asynchronous callbacks: called on the loop thread
  // with the loop and a flag that stays true while the registration holds.
  using Dispatcher = std::function<void(EventLoop& loop, const std::string& event,
                                        const EventArgs& args,
                                        const std::shared_ptr<const std::atomic<bool>>& alive)>;

  CallbackManager();
  ~CallbackManager();
  CallbackManager(const CallbackManager&) = delete;
  CallbackManager& operator=(const CallbackManager&) = delete;

  // Appends the callback to the list of each named event (registering the
  // same function twice calls it twice).
  CallbackHandle register_callback(std::vector<std::string> events, Callback callback);
  CallbackHandle register_dispatcher(std::vector<std::string> events, Dispatcher dispatcher);
  // Removes the registration from every event list that holds it.
  void unregister_callback(CallbackHandle& handle) noexcept { handle.reset(); }

  // Delivers the event.  On the first trigger the manager captures the
  // process's event loop, which must be running (std::logic_error
  // otherwise).  The event's list is copied under the lock and every
  // callback is posted to the loop in registration order; a callback that
  // fails is reported by the loop and does not affect the others.
  void trigger_callback(std::string_view event, EventArgs args);
  template <typename... A>
  void trigger_callback(std::string_view event, A&&... args) {
    trigger_callback(event, EventArgs{EventArg(std::forward<A>(args))...});
  }

  // Uses this loop instead of capturing the process's loop at the first
  // trigger.
  void set_loop(std::shared_ptr<EventLoop> loop);
  std::shared_ptr<EventLoop> loop() const;
  // Number of callbacks registered for the event.
  std::size_t callback_count(std::string_view event) const;

 private:
  std::shared_ptr<detail::CallbackManagerState> state_;
};

// The process's manager (never destroyed) and its module-level operations.
CallbackManager& callback_mgr();
CallbackHandle register_callback(std::vector<std::string> events, CallbackManager::Callback callback);
void unregister_callback(CallbackHandle& handle) noexcept;
template <typename... A>
void trigger_callback(std::string_view event, A&&... args) {
  callback_mgr().trigger_callback(event, std::forward<A>(args)...);
}

}  // namespace vantorel
