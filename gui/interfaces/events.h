// Events of the process-wide bus as the front ends see them: plain values,
// never a wallet, transaction or channel object.  A wallet is named by its
// key (the standardised path of its file), a transaction by its id, a
// channel by its id in hex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
// Complete: the plain values below hold JSON by value.
#include <nlohmann/json.hpp>

namespace vantorel::interfaces {

// One argument.  Maps and lists (fee maps, histograms, mined info, HTLCs)
// arrive as JSON.
using EventValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, json>;

struct Event {
  std::string name;
  // The key of the wallet the event concerns; empty when it names none.
  std::string wallet_key;
  // The arguments after the wallet, in the bus's order.  A transaction is
  // its id; a channel its id in hex; mined info the JSON object
  // {"height", "conf", "timestamp", "txpos", "header_hash"}.
  std::vector<EventValue> args;
};

// Called on the event-loop thread; must not block (a front end hands the
// event to its own thread).
using EventCallback = std::function<void(const Event& event)>;

// The argument at `index` as text / integer, with a default when it is
// missing or of another kind.
std::string event_text(const Event& event, std::size_t index, const std::string& fallback = {});
std::int64_t event_int(const Event& event, std::size_t index, std::int64_t fallback = 0);

}  // namespace vantorel::interfaces
