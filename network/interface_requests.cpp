// Header following (single headers near the tip, chunks behind it, the
// backward and binary searches for a fork point) and the typed server
// requests with their argument and reply checks.
#include <algorithm>
#include <cstdlib>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/decimal.h"
#include "core/json.h"
#include "core/literal.h"
#include "core/transaction.h"
#include "core/util.h"
#include "network/interface.h"
#include "network/network.h"

namespace vantorel {

namespace {

// Turns server replies into checked values and keeps the local header chains in step with the
// server's tip. A request method checks its arguments, awaits the reply and refuses malformed
// members before returning anything. Announced tips flow from the subscription queue in
// run_fetch_blocks through _process_header_at_tip to step and sync_until, which mix single headers
// and chunks. When step meets a header that no chain knows or can take, it runs the backward
// search, then the binary search if needed, then the fork resolution, each relying on the bounds
// the previous one left. These steps share the announced tip and the interface's current chain,
// and run while the network's bhi_lock is held.
json arr() { return json::array(); }
template <typename... A>
json arr(A&&... items) {
  // Starting from an explicit array matters: a default-constructed json is null, while params must
  // be an array. Each item becomes one element, so arr(5, 10) gives [5,10].
  json j = json::array();
  (j.push_back(json(std::forward<A>(items))), ...);
  return j;
}

bool is_hash256_text(const std::string& s) {
  // The lambda takes unsigned char because isxdigit is undefined for negative values, which a
  // plain char can hold. Upper-case and lower-case digits both pass.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

void require_hash(const std::string& value, const char* what) {
  // Raises VantorelError, not RequestCorrupted: the bad value came from the caller, so the server
  // must not be blamed for it.
  if (!is_hash256_text(value)) throw VantorelError(fmt::format("{} is not a {}", to_literal_string(value), what));
}

void require_non_negative(std::int64_t value, const char* text) {
  // The text follows the number, so -1 with "is not a block height" reads "-1 is not a block
  // height".
  if (value < 0) throw VantorelError(fmt::format("{} {}", value, text));
}

// A reply number as an exact decimal (integers and decoded decimals; a
// binary float, which the reader never produces, through its shortest text).
Decimal reply_decimal(const json& value) {
  // Going through the text keeps 0.1 as exactly 0.1; converting the binary value directly would
  // carry its rounding error into the decimal.
  if (value.is_number_float()) return Decimal::from_string(fmt::format("{}", value.get<double>()));
  return json_to_decimal(value);
}

// Scope guard for the set of chunks under request.
struct ChunkMark {
  // Both references point into the interface, so the coroutine that holds a mark must also keep
  // the interface alive.
  std::mutex& mutex;
  std::set<std::int64_t>& set;
  std::int64_t index;
  ~ChunkMark() {
    // Takes the mutex itself, so a mark must not be destroyed while the same thread already holds
    // that mutex: std::mutex is not recursive.
    std::lock_guard lock(mutex);
    set.erase(index);
  }
};

}  // namespace

std::int64_t coins_to_base_units(const json& value) {
  assert_int_or_float(value);
  const Decimal d = reply_decimal(value);
  // No rate or fee is ever more than every coin there will be.
  if (!d.is_finite() || d.adjusted() > 10) throw RequestCorrupted(debug_repr(value) + " is out of range");
  // One coin is 100000000 base units, so 0.00001 becomes 1000. The magnitude test above comes
  // first so that a short text with a huge exponent is refused before it is expanded into an
  // enormous integer.
  const Decimal::Int units = (d * Decimal(100000000)).to_integer();
  // Compared in the decimal's own integer type, before the cast, so an oversized value cannot wrap
  // into a plausible 64-bit one. Negative amounts within the bound pass here; get_relay_fee and
  // get_estimatefee rule them out beforehand.
  if (units > MAX_REPLY_AMOUNT || units < -MAX_REPLY_AMOUNT)
    throw RequestCorrupted(debug_repr(value) + " is out of range");
  return static_cast<std::int64_t>(units);
}

std::int64_t Interface::max_checkpoint() const { return net().max_checkpoint(); }

namespace {

// A server that sends another block than the one listed for a checkpoint
// height is on another chain: it is dropped at once, before its headers
// cost a search or a proof-of-work check.
void refuse_checkpoint_conflict(std::int64_t height, const std::string& header_hash) {
  // No value means there is nothing to object to, and the function returns silently. The
  // disconnect is logged as a warning instead of the default info level.
  if (auto listed = conflicting_checkpoint_hash(height, header_hash))
    throw GracefulDisconnect(fmt::format("server chain conflicts with checkpoints: block {} is {}, not {}", height,
                                         header_hash, *listed),
                             LogLevel::WARNING);
}

}  // namespace

// ---------------------------------------------------------------------------
// Typed requests.

asio::awaitable<BlockHeader> Interface::get_block_header(std::int64_t height, std::string mode) {
  // Held in the coroutine frame so that the interface outlives each suspension, even if its other
  // owners let go while the reply is pending. The other coroutines here do the same.
  auto self = shared_from_this();
  require_non_negative(height, "is not a block height");
  logger().info(fmt::format("requesting block header {} in mode {}", height, mode));
  // Header lookups use the urgent class: in the normal column that is 10 seconds instead of 30.
  const double timeout = network_->get_network_timeout_seconds(NetworkTimeout::Class::Urgent);
  const json res = co_await send("blockchain.block.header", arr(height), timeout);
  assert_hex_str(res);
  // get_ref throws the JSON library's own type error for anything but a string; this test keeps
  // the failure a RequestCorrupted.
  if (!res.is_string()) throw RequestCorrupted(debug_repr(res) + " should be a hex str");
  const Bytes raw = bfh(res.get_ref<const std::string&>());
  BlockHeader header = deserialize_header(ByteSpan(raw.data(), raw.size()), height);
  // Done here so that single headers fetched by step and by both searches are all compared with
  // the checkpoints before any chain sees them.
  refuse_checkpoint_conflict(height, hash_header(header));
  co_return header;
}

// Fetches the whole chunk that contains `height`, cut off at `tip` when one is given. The result
// has three forms: no value when the chunk is already under request and the caller allowed an
// early return, {false, 0} when the current chain does not accept the chunk, and {true, n} after n
// headers were connected. Malformed replies and checkpoint conflicts throw instead.
asio::awaitable<std::optional<std::pair<bool, std::int64_t>>> Interface::request_chunk(
    std::int64_t height, std::optional<std::int64_t> tip, bool can_return_early) {
  auto self = shared_from_this();
  require_non_negative(height, "is not a block height");
  const std::int64_t index = height / CHUNK_SIZE;
  {
    // Lookup and insertion share one lock, so two callers that allow an early return cannot both
    // claim the same index.
    std::lock_guard lock(state_mutex_);
    if (can_return_early && requested_chunks_.count(index)) co_return std::nullopt;
    requested_chunks_.insert(index);
  }
  // Created only after the lock above is released, and destroyed on every way out of the
  // coroutine, exceptions included. Without it a failed request would leave the index marked and
  // later early-return callers would skip that chunk.
  ChunkMark mark{state_mutex_, requested_chunks_, index};
  logger().info(fmt::format("requesting chunk from height {}", height));
  std::int64_t size = CHUNK_SIZE;
  // Counts from the chunk's first header to the tip, both included. With a chunk size of 100, say,
  // index 3 and tip 342 give 342 - 300 + 1 = 43 headers. A tip below the chunk's start gives 0
  // rather than a negative count.
  if (tip) size = std::max<std::int64_t>(0, std::min<std::int64_t>(size, *tip - index * CHUNK_SIZE + 1));
  const json res = co_await send("blockchain.block.headers", arr(index * CHUNK_SIZE, size));
  const json& count = assert_dict_contains_field(res, "count");
  const json& hex = assert_dict_contains_field(res, "hex");
  const json& max = assert_dict_contains_field(res, "max");
  assert_non_negative_integer(count);
  assert_non_negative_integer(max);
  assert_hex_str(hex);
  if (!hex.is_string()) throw RequestCorrupted(debug_repr(hex) + " should be a hex str");
  const std::uint64_t n = count.get<std::uint64_t>();
  const std::size_t hex_len = hex.get_ref<const std::string&>().size();
  // The bound on n is tested first so that the multiplication cannot wrap and match a short text
  // by accident. The factor 2 is the two hex digits of each byte.
  if (n > static_cast<std::uint64_t>(CHUNK_SIZE) * 1000 || hex_len != static_cast<std::size_t>(HEADER_SIZE) * 2 * n)
    throw RequestCorrupted("inconsistent chunk hex and count");
  // More headers than requested are refused as well as fewer. The cast is exact because n was
  // bounded just above.
  if (static_cast<std::int64_t>(n) != size)
    throw RequestCorrupted(fmt::format("expected {} headers but only got {}", size, n));
  {
    const auto rules = chain_rules();
    const std::int64_t first = index * CHUNK_SIZE;
    const std::string& text = hex.get_ref<const std::string&>();
    // lower_bound jumps to the first checkpoint inside the chunk, so only listed heights from
    // `first` to first + n - 1 are decoded and hashed.
    for (auto it = rules->checkpoint_hashes.lower_bound(first);
         it != rules->checkpoint_hashes.end() && it->first < first + static_cast<std::int64_t>(n); ++it) {
      // Offset in hex digits: the checkpoint two heights after `first` starts at 2 * HEADER_SIZE *
      // 2.
      const std::size_t at = static_cast<std::size_t>(it->first - first) * HEADER_SIZE * 2;
      const Bytes raw = bfh(text.substr(at, HEADER_SIZE * 2));
      refuse_checkpoint_conflict(it->first, hash_raw_header(ByteSpan(raw.data(), raw.size())));
    }
  }
  // Comes after the checkpoint test, so a conflicting chunk ends the connection, whereas false
  // here only tells sync_until to look for a fork.
  const bool connected = blockchain()->connect_chunk(index, hex.get<std::string>());
  if (!connected) co_return std::make_pair(false, std::int64_t{0});
  co_return std::make_pair(true, static_cast<std::int64_t>(n));
}

asio::awaitable<json> Interface::get_merkle_for_transaction(std::string tx_hash, std::int64_t tx_height) {
  auto self = shared_from_this();
  require_hash(tx_hash, "txid");
  require_non_negative(tx_height, "is not a block height");
  // Only the form of the proof is checked here; the branch is not hashed up to a merkle root.
  json res = co_await send("blockchain.transaction.get_merkle", arr(tx_hash, tx_height));
  const json& block_height = assert_dict_contains_field(res, "block_height");
  const json& merkle = assert_dict_contains_field(res, "merkle");
  const json& pos = assert_dict_contains_field(res, "pos");
  assert_non_negative_integer(block_height);
  assert_height(block_height);
  assert_non_negative_integer(pos);
  assert_list_or_tuple(merkle);
  for (const json& item : merkle) assert_hash256_str(item);
  co_return res;
}

asio::awaitable<std::string> Interface::get_transaction(std::string tx_hash, std::optional<double> timeout) {
  auto self = shared_from_this();
  require_hash(tx_hash, "txid");
  const json raw = co_await send("blockchain.transaction.get", arr(tx_hash), timeout);
  std::string txid;
  try {
    if (!raw.is_string()) throw TypeError("not a text");
    Transaction tx(raw.get_ref<const std::string&>());
    tx.deserialize();
    // A transaction without an id yields the empty text, which cannot equal the 64-digit tx_hash
    // and so fails the comparison below. Any exception in this block, the TypeError included,
    // becomes RequestCorrupted.
    txid = tx.txid().value_or("");
  } catch (const std::exception&) {
    throw RequestCorrupted(fmt::format("cannot deserialize received transaction (txid {})", tx_hash));
  }
  // The id is computed from the received bytes, so a valid but different transaction is refused
  // too.
  if (txid != tx_hash)
    throw RequestCorrupted(fmt::format("received tx does not match expected txid {} (got {})", tx_hash, txid));
  co_return raw.get<std::string>();
}

asio::awaitable<json> Interface::get_history_for_scripthash(std::string sh) {
  auto self = shared_from_this();
  require_hash(sh, "scripthash");
  json res = co_await send("blockchain.scripthash.get_history", arr(sh));
  assert_list_or_tuple(res);
  for (const json& item : res) {
    const json& height = assert_dict_contains_field(item, "height");
    assert_hash256_str(assert_dict_contains_field(item, "tx_hash"));
    assert_integer(height);
    // 0 and -1 mark unconfirmed transactions; nothing lies below them.
    assert_height(height, -1);
    const long long h = height.get<long long>();
    // The fee is compulsory only for unconfirmed entries: height 0 without "fee" is refused, while
    // height 700000 without it passes.
    if (h == 0 || h == -1) assert_non_negative_integer(assert_dict_contains_field(item, "fee"));
    // A fee that is present is checked at any height, so a confirmed entry cannot carry a
    // malformed one either.
    if (const auto fee = item.find("fee"); fee != item.end()) {
      assert_non_negative_integer(*fee);
      assert_amount(*fee);
    }
  }
  co_return res;
}

asio::awaitable<json> Interface::listunspent_for_scripthash(std::string sh) {
  auto self = shared_from_this();
  require_hash(sh, "scripthash");
  json res = co_await send("blockchain.scripthash.listunspent", arr(sh));
  assert_list_or_tuple(res);
  for (const json& item : res) {
    assert_non_negative_integer(assert_dict_contains_field(item, "tx_pos"));
    const json& value = assert_dict_contains_field(item, "value");
    assert_non_negative_integer(value);
    assert_amount(value);
    const json& height = assert_dict_contains_field(item, "height");
    // Unlike in the history, -1 is refused here; the lowest height accepted is 0.
    assert_non_negative_integer(height);
    assert_height(height);
    assert_hash256_str(assert_dict_contains_field(item, "tx_hash"));
  }
  co_return res;
}

asio::awaitable<json> Interface::get_balance_for_scripthash(std::string sh) {
  auto self = shared_from_this();
  require_hash(sh, "scripthash");
  json res = co_await send("blockchain.scripthash.get_balance", arr(sh));
  for (const char* field : {"confirmed", "unconfirmed"}) {
    const json& value = assert_dict_contains_field(res, field);
    assert_non_negative_integer(value);
    assert_amount(value);
  }
  co_return res;
}

asio::awaitable<json> Interface::get_txid_from_txpos(std::int64_t tx_height, std::int64_t tx_pos, bool merkle) {
  auto self = shared_from_this();
  require_non_negative(tx_height, "is not a block height");
  require_non_negative(tx_pos, "should be non-negative integer");
  json res = co_await send("blockchain.transaction.id_from_pos", arr(tx_height, tx_pos, merkle));
  // The flag decides the form of the reply: an object with the txid and its branch when set,
  // otherwise the bare txid text.
  if (merkle) {
    assert_hash256_str(assert_dict_contains_field(res, "tx_hash"));
    const json& branch = assert_dict_contains_field(res, "merkle");
    assert_list_or_tuple(branch);
    for (const json& item : branch) assert_hash256_str(item);
  } else {
    assert_hash256_str(res);
  }
  co_return res;
}

asio::awaitable<json> Interface::get_fee_histogram() {
  auto self = shared_from_this();
  json res = co_await send("mempool.get_fee_histogram", arr());
  assert_list_or_tuple(res);
  std::optional<Decimal> prev_fee;
  for (const json& item : res) {
    assert_list_or_tuple(item);
    if (item.size() != 2) throw RequestCorrupted(debug_repr(item) + " should be a [fee, size] pair");
    assert_non_negative_int_or_float(item[0]);
    assert_non_negative_integer(item[1]);
    const Decimal fee = reply_decimal(item[0]);
    // Finiteness is tested before any comparison, so the ordering test below works only on
    // ordinary numbers.
    if (!fee.is_finite() || fee > Decimal(MAX_REPLY_AMOUNT))
      throw RequestCorrupted(debug_repr(item[0]) + " is out of range");
    // Strictly decreasing: after 12.5 a second 12.5 is refused as well as 13. An empty histogram
    // passes.
    if (prev_fee && !(fee < *prev_fee)) throw RequestCorrupted("fees must be in decreasing order");
    prev_fee = fee;
  }
  co_return res;
}

asio::awaitable<std::string> Interface::get_server_banner() {
  auto self = shared_from_this();
  const json res = co_await send("server.banner", arr());
  if (!res.is_string()) throw RequestCorrupted(debug_repr(res) + " should be a str");
  co_return res.get<std::string>();
}

asio::awaitable<std::string> Interface::get_donation_address() {
  auto self = shared_from_this();
  const json res = co_await send("server.donation_address", arr());
  // Null and empty text both mean that no address is offered, and are not logged. Any other
  // unusable reply is logged and also gives an empty text, so a bad donation address does not
  // raise an error.
  if (res.is_null() || (res.is_string() && res.get_ref<const std::string&>().empty())) co_return std::string();
  if (!res.is_string() || !is_address(res.get_ref<const std::string&>())) {
    logger().info("invalid donation address from server: " + debug_repr(res));
    co_return std::string();
  }
  co_return res.get<std::string>();
}

asio::awaitable<std::int64_t> Interface::get_relay_fee() {
  auto self = shared_from_this();
  const json res = co_await send("blockchain.relayfee", arr());
  assert_non_negative_int_or_float(res);
  co_return std::max<std::int64_t>(0, coins_to_base_units(res));
}

asio::awaitable<std::int64_t> Interface::get_estimatefee(std::int64_t num_blocks) {
  auto self = shared_from_this();
  if (num_blocks < 0) throw VantorelError(fmt::format("{} is not a num_blocks", num_blocks));
  const json res = co_await send("blockchain.estimatefee", arr(num_blocks));
  // -1: the server has no estimate.
  if ((res.is_number_integer() || is_json_decimal(res)) && reply_decimal(res) == Decimal(-1)) co_return -1;
  assert_non_negative_int_or_float(res);
  co_return coins_to_base_units(res);
}

// ---------------------------------------------------------------------------
// Header following.

void Interface::_assert_header_does_not_check_against_any_chain(const BlockHeader& header) {
  // Guards the searches' invariant that the bad header is unknown to every chain. A failure is an
  // error in the local logic, hence VantorelError rather than a verdict on the server.
  if (check_header(header)) throw VantorelError("bad_header must not check!");
}

asio::awaitable<void> Interface::run_fetch_blocks() {
  auto self = shared_from_this();
  auto queue = std::make_shared<NotificationSession::NotificationQueue>();
  // With empty params each queued item is [header], whether it comes from the subscription's reply
  // or from a later notification. That is why the current tip arrives through the same loop as new
  // ones. The loop ends only by an exception.
  co_await session_->subscribe("blockchain.headers.subscribe", arr(), queue);
  // The tip this connection announced last: a notification that does not
  // move past it is no news, and a server that sends many is dropped.
  std::optional<std::pair<std::int64_t, std::string>> last_tip;
  for (;;) {
    const json item = co_await queue->get();
    assert_list_or_tuple(item);
    if (item.empty()) throw RequestCorrupted("empty header notification");
    const json& header_dict = item[0];
    const json& height_value = assert_dict_contains_field(header_dict, "height");
    const json& hex = assert_dict_contains_field(header_dict, "hex");
    assert_non_negative_integer(height_value);
    assert_height(height_value);
    assert_hex_str(hex);
    if (!hex.is_string()) throw RequestCorrupted(debug_repr(hex) + " should be a hex str");
    const std::int64_t height = height_value.get<std::int64_t>();
    const Bytes raw = bfh(hex.get_ref<const std::string&>());
    const BlockHeader header = deserialize_header(ByteSpan(raw.data(), raw.size()), height);
    const std::pair<std::int64_t, std::string> announced{height, hash_header(header)};
    refuse_checkpoint_conflict(height, announced.second);
    // With 500 announced last, 501 passes freely. Another block at 500, or any at 499, uses up
    // some of the unasked allowance but is still processed, since it may be a reorganisation. Only
    // an exact repeat is dropped below.
    if (last_tip && height <= last_tip->first) {
      // Going back (a reorganisation to a branch no longer than the old
      // one) happens; again and again it does not.
      if (!session_->note_unasked("a tip that does not move forward"))
        throw GracefulDisconnect("server sent too many tips that do not move forward", LogLevel::WARNING);
      if (announced == *last_tip) continue;  // the same tip again: nothing to do
    }
    last_tip = announced;
    {
      // The header is guarded by the mutex, while the height is stored separately in tip_
      // afterwards.
      std::lock_guard lock(state_mutex_);
      tip_header_ = header;
    }
    tip_.store(height);
    // Precedes _mark_ready, so a server whose tip is below the last checkpoint is dropped before
    // this notification can mark it ready. A tip exactly at that height is accepted.
    if (height < max_checkpoint()) throw GracefulDisconnect("server tip below max checkpoint");
    _mark_ready();
    co_await _process_header_at_tip();
    trigger_callback("blockchain_updated");
    trigger_callback("network_updated");
    // Switching is considered only once the new tip has been processed and the callbacks have been
    // triggered.
    co_await network_->switch_unwanted_fork_interface();
    co_await network_->switch_lagging_interface();
  }
}

asio::awaitable<void> Interface::_process_header_at_tip() {
  auto self = shared_from_this();
  // Kept until this coroutine ends, through all requests of step and sync_until. The chain is read
  // only after the lock is obtained, because it may have grown during the wait.
  auto guard = co_await network_->bhi_lock().lock();
  const std::int64_t height = tip();
  const auto header = tip_header();
  const auto chain = blockchain();
  // Both tests are needed: the chain must reach this height and hold this very header. A longer
  // chain with another block there goes on to step.
  if (chain->height() >= height && chain->check_header(header)) {
    logger().info(fmt::format("skipping header {}", height));
    co_return;
  }
  const auto [outcome, next_height] = co_await step(height, header);
  (void)outcome;
  // With tip 500, a directly connected header returns 501 and nothing is left to do. If the search
  // went back and resumed at 481, the headers from 481 to 500 are fetched here.
  if (next_height <= tip()) co_await sync_until(next_height);
}

// Advances from `height` to `next_height` (the announced tip by default), by chunks while far
// behind and by single steps near the end. Returns the last result and the first height not yet
// handled. The loop body runs at least once, so `last` is set on return.
asio::awaitable<std::pair<Interface::StepResult, std::int64_t>> Interface::sync_until(
    std::int64_t height, std::optional<std::int64_t> next_height) {
  auto self = shared_from_this();
  if (!next_height) next_height = tip();
  std::optional<StepResult> last;
  while (!last || height <= *next_height) {
    const auto prev_last = last;
    const std::int64_t prev_height = height;
    // With a target of 500, height 489 asks for a chunk and height 490 already goes by single
    // headers.
    if (*next_height > height + 10) {
      const auto chunk = co_await request_chunk(height, *next_height);
      const auto [connected, num_headers] = chunk.value_or(std::make_pair(false, std::int64_t{0}));
      if (!connected) {
        // A refused chunk at or below the last checkpoint cannot be explained by a permitted fork,
        // so no search is made. Above it, step finds out where the chains part.
        if (height <= max_checkpoint())
          throw GracefulDisconnect("server chain conflicts with checkpoints or genesis");
        std::tie(last, height) = co_await step(height);
        continue;
      }
      trigger_callback("network_updated");
      // Counted from the chunk's start, not from `height`: with a chunk size of 100, height 342
      // and 100 headers lead to 400, not 442.
      height = (height / CHUNK_SIZE * CHUNK_SIZE) + num_headers;
      // The request was cut off at next_height, so the furthest valid position is one past it.
      if (height > *next_height + 1) throw VantorelError("chunk went past the tip");
      last = StepResult::catchup;
    } else {
      std::tie(last, height) = co_await step(height);
    }
    // The same result at the same height means no progress, and repeating the request would not
    // end.
    if (prev_last == last && prev_height == height)
      throw VantorelError("had to prevent infinite loop in interface.sync_until");
  }
  co_return std::make_pair(*last, height);
}

// g++ 12 reports Asio's coroutine-frame allocator (aligned_alloc, freed by
// the frame's own operator delete) as mismatched for this frame; the pair is
// Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::pair<Interface::StepResult, std::int64_t>> Interface::step(std::int64_t height,
                                                                               std::optional<BlockHeader> header) {
  auto self = shared_from_this();
  // Heights above the announced tip are refused: the backward search measures its jumps from the
  // tip and needs a positive distance.
  if (height < 0 || height > tip()) throw VantorelError(fmt::format("step: height {} outside 0..{}", height, tip()));
  if (!header) header = co_await get_block_header(height, "catchup");

  // Some local chain already holds this header, so only the interface's current chain changes;
  // nothing is stored.
  if (auto chain = check_header(header)) {
    set_blockchain(chain);
    co_return std::make_pair(StepResult::catchup, height + 1);
  }
  std::shared_ptr<Blockchain> chain;
  std::shared_ptr<Blockchain> extended = can_connect(header);
  std::int64_t bad = 0;
  BlockHeader bad_header;
  if (!extended) {
    logger().info(fmt::format("can't connect {}", height));
    BackwardResult r = co_await _search_headers_backwards(height, *header);
    height = r.height;
    header = r.header;
    bad = r.bad;
    bad_header = r.bad_header;
    // The backward search stops at a header that is either known or connectable, so both lookups
    // are repeated for the new header to tell which case applies.
    chain = check_header(header);
    extended = can_connect(header);
    if (!chain && !extended) throw VantorelError("backward search stopped at a header no chain knows");
  }
  // Covers a header that connected at once as well as one found by going back. In both cases it is
  // appended and the sync resumes one height above it, without a binary search.
  if (extended) {
    logger().info(fmt::format("could connect {}", height));
    set_blockchain(extended);
    extended->save_header(*header);
    co_return std::make_pair(StepResult::catchup, height + 1);
  }
  // Here the header at `height` is known to `chain` and the one at `bad` is not, so the point
  // where they part lies between them.
  BinaryResult b = co_await _search_headers_binary(height, bad, bad_header, chain);
  co_return co_await _resolve_potential_chain_fork_given_forkpoint(b.good, b.bad, b.bad_header);
}
#pragma GCC diagnostic pop

// Goes down from an unknown header until the server sends one that a local chain holds or can
// take. Returns that header along with the lowest unknown one seen, which become the lower and
// upper bounds for the binary search.
asio::awaitable<Interface::BackwardResult> Interface::_search_headers_backwards(std::int64_t height,
                                                                               BlockHeader header) {
  auto self = shared_from_this();
  std::int64_t bad = height;
  BlockHeader bad_header = header;
  _assert_header_does_not_check_against_any_chain(bad_header);
  std::int64_t local_max = 0;
  for (const auto& chain : blockchains.values()) local_max = std::max(local_max, chain->height());
  // Nothing above the longest local chain plus one can connect, so the search skips those heights:
  // with local_max 100 and a header at 150 it starts at 101, and with a header at 90 at 89.
  height = std::min(local_max + 1, height - 1);
  for (;;) {
    bool last_try = false;
    if (height <= max_checkpoint()) {
      // Jumps never go below the last checkpoint. If even that header is unknown, no fork point is
      // acceptable and the server is dropped.
      height = max_checkpoint();
      last_try = true;
    }
    header = co_await get_block_header(height, "backward");
    if (check_header(header) || can_connect(header)) break;
    if (last_try) throw GracefulDisconnect("server chain conflicts with checkpoints");
    bad = height;
    bad_header = header;
    // Doubles the distance from the tip each time: with tip 500, heights 499, 498, 496, 492 are
    // tried. A deep fork therefore costs few requests, and the binary search narrows the last gap.
    const std::int64_t delta = tip() - height;
    height = tip() - 2 * delta;
  }
  _assert_header_does_not_check_against_any_chain(bad_header);
  logger().info(fmt::format("exiting backward mode at {}", height));
  co_return BackwardResult{height, header, bad, bad_header};
}

// Narrows the gap until good and bad are neighbours, with a known header at good and an unknown
// one at bad throughout. From good 480 and bad 484, a known 482 raises good, an unknown 483 lowers
// bad, and the search ends at 482 and 483.
asio::awaitable<Interface::BinaryResult> Interface::_search_headers_binary(std::int64_t height, std::int64_t bad,
                                                                          BlockHeader bad_header,
                                                                          std::shared_ptr<Blockchain> chain) {
  auto self = shared_from_this();
  if (bad != bad_header.block_height) throw VantorelError("binary search: bad height and header disagree");
  _assert_header_does_not_check_against_any_chain(bad_header);
  if (chain) set_blockchain(chain);
  std::int64_t good = height;
  while (good + 1 < bad) {
    const std::int64_t mid = (good + bad) / 2;
    logger().info(fmt::format("binary step. good {}, bad {}, height {}", good, bad, mid));
    const BlockHeader header = co_await get_block_header(mid, "binary");
    if (auto found = check_header(header)) {
      // Follows the chain that holds the new good header, since the test after the loop and the
      // fork resolution both work on the current chain.
      set_blockchain(found);
      good = mid;
    } else {
      bad = mid;
      bad_header = header;
    }
  }
  if (good >= bad) throw VantorelError(fmt::format("binary search: good {} not below bad {}", good, bad));
  // The height check is off because the chain may already extend beyond good, which is the fork
  // case handled next.
  if (!blockchain()->can_connect(bad_header, /*check_height=*/false))
    throw VantorelError("unexpected bad header during binary: " + hash_header(bad_header));
  _assert_header_does_not_check_against_any_chain(bad_header);
  logger().info(fmt::format("binary search exited. good {}, bad {}", good, bad));
  co_return BinaryResult{good, bad, bad_header};
}

// Decides whether the bad header continues the current chain or splits from it. With good 482 and
// bad 483, a chain ending at 482 has simply not grown yet, and one reaching 490 holds another
// block at 483, so a fork is made there.
asio::awaitable<std::pair<Interface::StepResult, std::int64_t>>
Interface::_resolve_potential_chain_fork_given_forkpoint(std::int64_t good, std::int64_t bad, BlockHeader bad_header) {
  auto self = shared_from_this();
  if (good + 1 != bad || bad != bad_header.block_height)
    throw VantorelError(fmt::format("fork resolution: good {} and bad {} are not neighbours", good, bad));
  _assert_header_does_not_check_against_any_chain(bad_header);
  const auto chain = blockchain();
  const std::int64_t bh = chain->height();
  if (bh < good) throw VantorelError(fmt::format("fork resolution: chain height {} below good {}", bh, good));
  if (bh == good) {
    logger().info(fmt::format("catching up from {}", good + 1));
    // The bad header is not stored here; the returned height is its own, so the next step fetches
    // and connects it.
    co_return std::make_pair(StepResult::no_fork, good + 1);
  }
  logger().info(fmt::format("new fork at bad height {}", bad));
  auto forked = Blockchain::fork(chain, bad_header);
  set_blockchain(forked);
  if (forked->forkpoint() != bad) throw VantorelError("fork has an unexpected forkpoint");
  // The fork was created from bad_header, so the sync goes on one above it.
  co_return std::make_pair(StepResult::fork, bad + 1);
}

}  // namespace vantorel
