// What every wallet kind shares: construction from a ready database, the
// network and Lightning attachment, saving and backups, labels, the history
// views, fiat values with acquisition prices, and transaction status.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/ecc.h"
#include "core/format.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "wallet/contacts.h"
#include "wallet/invoices.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"

namespace vantorel {

namespace {

// A time stamp that stands for "not yet mined" in the running maximum of the
// on-chain history.
constexpr std::int64_t kUnminedTimestamp = 999999999999;

// The divisor that turns base units into whole coins, built once on first use and shared by every
// fiat computation below.
const Decimal& coin_decimal() {
  static const Decimal coin(COIN);
  return coin;
}

// The local date-time of a time stamp as a JSON value, null when there is
// none or it is out of range.
json date_json(std::optional<std::int64_t> timestamp) {
  const auto tm = timestamp_to_datetime(timestamp);
  if (!tm) return nullptr;
  // The local wall-clock time of whole seconds, as local_datetime gives it,
  // from the one conversion already made.
  DateTime dt;
  // The broken-down time counts years from 1900 and months from 0, so a tm_year of 124 with tm_mon
  // 0 becomes January 2024. The other fields need no shift.
  dt.year = tm->tm_year + 1900;
  dt.month = tm->tm_mon + 1;
  dt.day = tm->tm_mday;
  dt.hour = tm->tm_hour;
  dt.minute = tm->tm_min;
  dt.second = tm->tm_sec;
  return json(dt);
}

template <typename T>
json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return json(*value);
}

// Splits UTF-8 text into its code points (an invalid byte counts alone).
std::vector<std::string> utf8_code_points(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The lead byte announces the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A length that
    // would run past the end, or a follower that is not of the form 10xxxxxx, falls back to one
    // byte. So the loop advances by at least one byte and no input byte is dropped.
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    if (i + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Reads a stored list of texts; anything else is empty.
std::set<std::string> stored_text_set(const StoredValue& value) {
  std::set<std::string> out;
  // The set may also be stored as a dictionary whose keys are the texts. A key whose flag is false
  // is left out, so {"a": true, "b": false} reads as just "a".
  if (auto dict = value.as_dict()) {
    dict->for_each([&](const std::string& key, const StoredValue& flag) {
      const json& j = flag.as_json();
      if (!flag.is_json() || (j.is_boolean() && !j.get<bool>())) return;
      out.insert(key);
    });
    return out;
  }
  if (!value.is_json()) return out;
  const json& j = value.as_json();
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    if (item.is_string()) out.insert(item.get<std::string>());
  }
  return out;
}

// Only a real JSON boolean is believed. A missing value, a number or a text gives the default, so
// a stored 1 does not count as true.
bool stored_bool(const StoredValue& value, bool default_value) {
  if (!value.is_json()) return default_value;
  const json& j = value.as_json();
  return j.is_boolean() ? j.get<bool>() : default_value;
}

// The fiat fields of one on-chain item before they become JSON.
struct TxItemFiat {
  std::string ccy;
  Decimal rate;
  // Signed like the transaction's effect on the wallet: negative when coins leave it.
  Decimal value;
  // Empty both when the fee is unknown and when it comes to zero in fiat; the JSON form shows null
  // for either.
  std::optional<Decimal> fee;
  bool is_default = false;
  // This and the capital gain are filled only for a transaction that lowers the wallet's balance.
  std::optional<Decimal> acquisition_price;
  std::optional<Decimal> capital_gain;

  void add_to(json& item) const {
    item["fiat_currency"] = ccy;
    item["fiat_rate"] = Fiat(rate, ccy);
    item["fiat_value"] = Fiat(value, ccy);
    item["fiat_fee"] = fee ? json(Fiat(*fee, ccy)) : json(nullptr);
    item["fiat_default"] = is_default;
    // These two keys are left out when unset, unlike "fiat_fee", which is present as null. A
    // reader of the JSON must therefore test for them.
    if (acquisition_price) item["acquisition_price"] = Fiat(*acquisition_price, ccy);
    if (capital_gain) item["capital_gain"] = Fiat(*capital_gain, ccy);
  }
};

TxItemFiat compute_tx_item_fiat(const Abstract_Wallet& wallet, const std::string& txid, std::int64_t value,
                                const FxRates& fx, std::optional<std::int64_t> fee) {
  const PriceFunction rate_func = [&fx](std::optional<std::int64_t> ts) { return fx.timestamp_rate(ts); };
  TxItemFiat fields;
  fields.ccy = fx.get_currency();
  // A value entered by the user wins over the one computed from the rate. The default flag tells
  // the two apart, and the rate field stays the market rate in both cases.
  const auto stored = wallet.get_fiat_value(txid, fields.ccy);
  fields.is_default = !stored;
  fields.rate = wallet.price_at_timestamp(txid, rate_func);
  fields.value = stored ? *stored : wallet.default_fiat_value(txid, fx, value);
  if (fee) {
    const Decimal fiat_fee = Decimal(*fee) / coin_decimal() * fields.rate;
    if (!fiat_fee.is_zero()) fields.fee = fiat_fee;
  }
  // The gain is what the coins were worth when they left, less what they cost. With one coin sent
  // at a value of -100 and an average price of 60, the acquisition price is 60 and the gain is
  // -(-100) - 60 = 40.
  if (value < 0) {
    const Decimal acquisition = Decimal(-value) / coin_decimal() * wallet.average_price(txid, rate_func, fields.ccy);
    fields.acquisition_price = acquisition;
    fields.capital_gain = -fields.value - acquisition;
  }
  return fields;
}

// One on-chain history item with its raw numbers beside the JSON form.
struct OnchainItem {
  HistoryItem item;
  json data;
  std::int64_t monotonic = 0;  // its "monotonic_timestamp"
};

// Msat of a JSON amount (an integer or an exact decimal); none otherwise.
std::optional<std::int64_t> msat_of(const json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (is_json_decimal(value)) {
    const Decimal d = json_to_decimal(value);
    // Fractions of a msat are rounded half to even, so 2.5 gives 2 and 3.5 gives 4. An infinite or
    // NaN amount counts as no amount.
    if (d.is_finite()) return d.to_integral(Rounding::ROUND_HALF_EVEN).to_int64();
  }
  return std::nullopt;
}

// Base units of msat, as the integer part (toward zero).
std::int64_t sat_of_msat(std::int64_t msat) { return msat / 1000; }

// Keeps the fraction that sat_of_msat drops, so 1500 msat is 1.5 base units. The fiat value of a
// Lightning payment is computed from this form.
Decimal decimal_sat_of_msat(std::int64_t msat) { return Decimal(msat) / Decimal(1000); }

}  // namespace

std::string tx_status_text(int index) {
  // The position in this array is the status number that get_tx_status returns for 0 to 3, so
  // reordering the texts would mislabel transactions. Higher statuses show a date instead and must
  // not be passed here.
  static constexpr std::array<const char*, 4> texts{"Unconfirmed", "Unconfirmed parent", "Not Verified", "Local"};
  if (index < 0 || index >= static_cast<int>(texts.size())) {
    throw std::out_of_range("tx status index out of range: " + std::to_string(index));
  }
  return _(texts[static_cast<std::size_t>(index)]);
}

// ---------------------------------------------------------------------------
// Construction and lifecycle

Abstract_Wallet::Abstract_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                 SimpleConfig& config)
    : AddressSynchronizer(std::move(db), "wallet.Abstract_Wallet", 'w'),
      storage_(std::move(storage)),
      config_(&config) {}

// The second construction phase, which needs a ready database. It runs load_and_cleanup, which
// loads the keystore through a call on the wallet itself, then reads the settings, and builds the
// contacts, invoices and channel backups on top. Anything that reads addresses has to stay after
// the first two loading steps.
void Abstract_Wallet::finish_construction() {
  if (!db_ || !db_->is_ready_to_be_used_by_wallet()) {
    throw VantorelError("storage not ready to be used by Abstract_Wallet");
  }
  db_->load_addresses(wallet_type());
  load_and_cleanup();
  {
    std::lock_guard guard(lock);
    use_change_ = stored_bool(db_->get("use_change"), true);
    multiple_change_ = stored_bool(db_->get("multiple_change"), false);
    frozen_addresses_ = stored_text_set(db_->get("frozen_addresses"));
    frozen_coins_ = stored_text_set(db_->get("frozen_coins"));
    reserved_addresses_ = stored_text_set(db_->get("reserved_addresses"));
    // Starts from the change addresses known at load time; calc_unused_change_addresses runs right
    // after the settings have been read.
    not_old_change_addresses_ = get_change_addresses();
  }
  calc_unused_change_addresses();
  contacts_ = std::make_shared<Contacts>(db_, *config_);
  load_invoices();
  // Written only when the database has no type yet, so an existing entry is left as it stands.
  if (db_->get("wallet_type").is_null()) db_->put("wallet_type", wallet_type());
  std::shared_ptr<ChannelBackupsBase> backups;
  // The factory runs before workers_mutex_ is taken, so it may call back into this wallet's
  // lnworker() or lnbackups() without meeting a mutex held by its own thread.
  if (auto factory = channel_backups_factory()) backups = factory(*this);
  std::lock_guard guard(workers_mutex_);
  lnworker_.reset();
  lnbackups_ = std::move(backups);
}

std::string Abstract_Wallet::txin_type() const {
  std::lock_guard guard(lock);
  return txin_type_;
}

std::string Abstract_Wallet::storage_path() const { return storage_ ? storage_->path() : std::string(); }

void Abstract_Wallet::load_and_cleanup() {
  load_keystore();
  // One receiving address is enough to notice a wallet file of another coin. The check comes after
  // the keystore is loaded and before the base class goes through the history, so a foreign file
  // is refused early.
  const auto first = get_receiving_addresses(0, 1);
  if (!first.empty()) {
    const std::string& addr = first.front();
    if (!is_address(addr)) {
      // The message shows the first five and last two characters, counted as code points rather
      // than bytes, so that a damaged non-ASCII address is not cut inside a character. A text
      // shorter than that is repeated in part: "abc" appears as "abc..bc".
      const auto points = utf8_code_points(addr);
      std::string head;
      std::string tail;
      for (std::size_t i = 0; i < std::min<std::size_t>(5, points.size()); ++i) head += points[i];
      for (std::size_t i = points.size() >= 2 ? points.size() - 2 : 0; i < points.size(); ++i) tail += points[i];
      throw WalletFileException(fmt::format(
          "The addresses in this wallet are not litecoin addresses.\ne.g. {} (length: {})", head + ".." + tail,
          points.size()));
    }
  }
  AddressSynchronizer::load_and_cleanup();
}

void Abstract_Wallet::start_network(std::shared_ptr<WalletNetwork> network) {
  AddressSynchronizer::start_network(network);
  // The base class is told about a missing network too, but the Lightning parts are started only
  // with a real one.
  if (!network) return;
  auto worker = lnworker();
  if (worker) {
    worker->start_network(*network);
    // Gossip is requested only when the wallet has at least one stored channel; a Lightning worker
    // without channels does not cause it.
    const auto channels = db_->get("channels").as_dict();
    if (channels && !channels->empty()) network->start_gossip();
  }
  if (auto backups = lnbackups()) backups->start_network(*network);
}

void Abstract_Wallet::stop() {
  // Taken before the base class stops, because the question below is whether the wallet was
  // attached to a network up to this call.
  const auto network_before = network();
  AddressSynchronizer::stop();
  bool rewrite = false;
  // A keystore can ask for its stored form to be renewed. This is honoured before the final write
  // at the end, so that the renewed form is part of what goes to disk.
  for (const auto& ks : get_keystores()) {
    if (ks && ks->is_requesting_to_be_rewritten_to_wallet_file.load()) rewrite = true;
  }
  if (rewrite) save_keystore();
  if (network_before) {
    std::shared_ptr<LightningWorkerBase> worker;
    std::shared_ptr<ChannelBackupsBase> backups;
    {
      // The workers are taken out under the mutex but stopped after it is released. From then on
      // lnworker() and lnbackups() give null to other threads, and a worker that calls them while
      // stopping does not block on this mutex.
      std::lock_guard guard(workers_mutex_);
      worker = std::move(lnworker_);
      backups = std::move(lnbackups_);
      lnworker_.reset();
      lnbackups_.reset();
    }
    if (worker) worker->stop();
    if (backups) backups->stop();
  }
  // A clean close leaves the wallet file alone on disk, its journal folded
  // in.
  if (storage_) db_->write_folded(*storage_);
}

void Abstract_Wallet::save_db() {
  if (storage_) db_->write(*storage_);
}

std::optional<std::string> Abstract_Wallet::save_backup() {
  const json dir_setting = config_->get("backup_dir");
  // No backup folder configured means no backup; the caller gets an empty result, not an error.
  if (!dir_setting.is_string() || dir_setting.get<std::string>().empty()) return std::nullopt;
  const std::filesystem::path backup_dir(dir_setting.get<std::string>());

  // The backup is built in a separate database made from a dump, so the channel changes below
  // never reach the live wallet.
  WalletDB new_db(db_->dump(), /*manual_upgrades=*/false);
  // With a Lightning worker, the backup carries channel backup records in place of the full
  // channel state and the Lightning key. Both of those are set to null, since an old copy of
  // channel state must not be resumed: publishing an outdated commitment lets the other side claim
  // the channel's funds.
  if (auto worker = lnworker()) {
    auto backups = new_db.get_dict("channel_backups");
    for (const auto& [channel_id, record] : worker->create_channel_backups()) backups->set(channel_id, record);
    new_db.put("channels", StoredValue());
    new_db.put("lightning_privkey2", StoredValue());
  }
  new_db.set_modified(true);

  const std::string path = (backup_dir / (basename() + ".backup")).string();
  if (!current_thread_may_save()) {
    logger().warning("daemon thread cannot write db");
    return std::nullopt;
  }
  std::string text = new_db.dump();
  // The backup of an encrypted wallet is encrypted the same way, with the same version and public
  // key. The public key is enough for this, so no password is asked for, but it must be known
  // already; otherwise the call throws before anything is written.
  if (storage_ && storage_->is_encrypted()) {
    const auto& pubkey = storage_->pubkey();
    if (!pubkey) throw VantorelError("storage needs to be decrypted before making a backup");
    text = WalletStorage::encrypt_file_text(text, storage_->get_encryption_version(), ECPubkey(bfh(*pubkey)));
  }
  WalletStorage backup_storage(path);
  backup_storage.write(text);
  new_db.set_modified(false);
  return backup_storage.path();
}

// Returns a shared pointer copy, so the worker stays alive for the caller even if stop() drops the
// wallet's own reference meanwhile. Callers should keep the copy and test it, not call this twice.
std::shared_ptr<LightningWorkerBase> Abstract_Wallet::lnworker() const {
  std::lock_guard guard(workers_mutex_);
  return lnworker_;
}

std::shared_ptr<ChannelBackupsBase> Abstract_Wallet::lnbackups() const {
  std::lock_guard guard(workers_mutex_);
  return lnbackups_;
}

bool Abstract_Wallet::has_lightning() const { return lnworker() != nullptr; }

// Decided by the script type alone; it says nothing about whether a Lightning key or worker
// exists.
bool Abstract_Wallet::can_have_lightning() const { return txin_type() == "p2wpkh"; }

void Abstract_Wallet::init_lightning() {
  if (!can_have_lightning()) throw std::logic_error("init_lightning: this wallet cannot have Lightning");
  std::lock_guard guard(lock);
  // An existing key is kept, so calling this again changes nothing. The test and the write share
  // one hold of the lock, so two threads cannot both create a key and have one overwrite the
  // other.
  if (!db_->get("lightning_privkey2").is_null()) return;
  std::array<std::uint8_t, 32> seed{};
  random_bytes(seed);
  const std::string xprv = BIP32Node::from_rootseed(seed, "standard").to_xprv();
  db_->put("lightning_privkey2", xprv);
}

void Abstract_Wallet::set_up_to_date(bool up_to_date) {
  AddressSynchronizer::set_up_to_date(up_to_date);
  // Saving is tied to the moment the wallet catches up; a change to "not up to date" writes
  // nothing.
  if (up_to_date) save_db();
}

void Abstract_Wallet::clear_history() {
  AddressSynchronizer::clear_history();
  save_db();
}

std::string Abstract_Wallet::basename() const { return storage_ ? storage_->basename() : std::string("no name"); }

std::string Abstract_Wallet::diagnostic_name() const { return basename(); }

bool Abstract_Wallet::add_transaction(const Transaction& tx, bool allow_unrelated) {
  const bool added = AddressSynchronizer::add_transaction(tx, allow_unrelated);
  if (!added) return false;
  // A payment of the wallet's invoices is labelled with their messages
  // unless it has a label already.
  const std::optional<std::string> txid = tx.txid();
  if (!txid) return added;
  std::string label;
  // The messages of all matching invoices are joined, so "rent" and "power" give "rent; power".
  // Invoices without a message add nothing, not even a separator.
  for (const auto& invoice : get_relevant_invoices_for_tx(tx)) {
    const std::string message = invoice->message();
    if (message.empty()) continue;
    if (!label.empty()) label += "; ";
    label += message;
  }
  if (!label.empty() && get_label(*txid).empty()) set_label(*txid, label);
  return added;
}

bool Abstract_Wallet::trusts_unproved_heights() const { return config().get_bool("skipmerklecheck", false); }

void Abstract_Wallet::receive_tx_callback(const std::string& txid, const Transaction& tx, int height) {
  // The base class handles the transaction first, so the request statuses announced next are
  // computed with it taken into account.
  AddressSynchronizer::receive_tx_callback(txid, tx, height);
  announce_request_statuses(tx);
}

void Abstract_Wallet::add_verified_tx(const std::string& txid, const TxMinedInfo& info) {
  AddressSynchronizer::add_verified_tx(txid, info);
  // A proved payment may complete a request (unconfirmed until now).
  if (callback_mgr().callback_count("request_status") == 0) return;
  if (auto tx = db_->get_transaction(txid)) announce_request_statuses(*tx);
}

void Abstract_Wallet::announce_request_statuses(const Transaction& tx) {
  // Announce the requests whose addresses the transaction pays (nothing to
  // announce without listeners, and no event loop is needed then).
  if (callback_mgr().callback_count("request_status") == 0) return;
  const auto requests = db_->get_dict("payment_requests");
  std::set<std::string> announced;
  for (const auto& output : tx.outputs()) {
    const std::optional<std::string> address = get_txout_address(output);
    // The insert into `announced` also serves as the duplicate test: a transaction with two
    // outputs to one address announces its request once.
    if (!address || !requests->contains(*address) || !announced.insert(*address).second) continue;
    // The event carries a shared pointer to the wallet, which keeps it alive until the listener is
    // done. If the wallet is not owned by a shared pointer, or is already being destroyed, there
    // is nothing to hand out and the announcing ends.
    std::shared_ptr<AddressSynchronizer> self = weak_from_this().lock();
    if (!self) return;
    trigger_callback("request_status", std::move(self), *address,
                     static_cast<std::int64_t>(get_request_status(*address)));
  }
}

// ---------------------------------------------------------------------------
// Labels

bool Abstract_Wallet::set_label(const std::string& name, const std::optional<std::string>& text) {
  // Sets, replaces or removes the label of a transaction or address; a missing or empty text
  // removes it. The result tells whether the stored labels changed, and setting the same text
  // again gives false.
  if (name.empty()) return false;
  bool changed = false;
  std::string new_text;
  {
    std::lock_guard guard(lock);
    auto labels = db_->get_dict("labels");
    const StoredValue old_value = labels->get(name);
    const bool has_old = !old_value.is_null();
    if (text && !text->empty()) {
      new_text = *text;
      // Labels are kept on one line. The comparison comes after this replacement, so giving "a"
      // and "b" on two lines over a stored "a b" is no change and does not run the hook.
      std::replace(new_text.begin(), new_text.end(), '\n', ' ');
      const bool same = has_old && old_value.is_json() && old_value.as_json().is_string() &&
                        old_value.as_json().get<std::string>() == new_text;
      if (!same) {
        labels->set(name, new_text);
        changed = true;
      }
    } else if (has_old) {
      labels->erase(name);
      changed = true;
    }
  }
  // Runs after the lock is released, so a plugin can take its time or call back into the wallet
  // without holding up other threads. For a removed label the text passed is empty.
  if (changed) run_hook<hooks::set_label>(*this, name, new_text);
  return changed;
}

std::string Abstract_Wallet::get_label(const std::string& key) const {
  std::lock_guard guard(lock);
  const auto labels = db_->get("labels").as_dict();
  if (!labels) return "";
  const StoredValue value = labels->get(key);
  // A stored value that is not a text reads as no label, the same as a missing one.
  if (!value.is_json() || !value.as_json().is_string()) return "";
  return value.as_json().get<std::string>();
}

namespace {

// The label of a transaction: its own, else (when it spends no wallet coin)
// the labels of the wallet addresses it pays, joined by ", ".  `label_of`
// gives a key's label, empty when none.
template <typename LabelOf>
std::string label_for_txid_with(const WalletDB& db, const std::string& txid, LabelOf label_of) {
  std::string label = label_of(txid);
  if (!label.empty()) return label;
  // A transaction that spends wallet coins gets no borrowed label, because the wallet addresses it
  // pays are then typically change and their labels would say nothing about the payment.
  if (!db.get_txi_addresses(txid).empty()) return "";
  std::vector<std::string> parts;
  for (const auto& addr : db.get_txo_addresses(txid)) {
    std::string addr_label = label_of(addr);
    if (!addr_label.empty()) parts.push_back(std::move(addr_label));
  }
  return join(parts, ", ");
}

}  // namespace

std::string Abstract_Wallet::get_label_for_txid(const std::string& txid) const {
  return label_for_txid_with(*db_, txid, [this](const std::string& key) { return get_label(key); });
}

std::map<std::string, std::string> Abstract_Wallet::get_all_labels() const {
  std::map<std::string, std::string> out;
  // The copy is made in one hold of the lock, so it is one consistent state of the labels, and the
  // caller can use it without locking.
  std::lock_guard guard(lock);
  const auto labels = db_->get("labels").as_dict();
  if (!labels) return out;
  labels->for_each([&](const std::string& key, const StoredValue& value) {
    if (value.is_json() && value.as_json().is_string()) out.emplace(key, value.as_json().get<std::string>());
  });
  return out;
}

void Abstract_Wallet::import_labels(const std::string& path) {
  const json data = read_json_file(path);
  if (!data.is_object()) throw FileImportFailed(_("Invalid JSON code."));
  // Every entry is checked before the first one is applied, so a file with one bad value leaves
  // the wallet's labels untouched.
  for (const auto& [key, value] : data.items()) {
    if (!value.is_string() && !value.is_null()) {
      throw FileImportFailed(fmt::format("label of {} is not a text", key));
    }
  }
  for (const auto& [key, value] : data.items()) {
    // A null in the file removes that label. Labels the file does not mention stay as they are, so
    // this merges and does not replace.
    set_label(key, value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt);
  }
}

void Abstract_Wallet::export_labels(const std::string& path) const {
  json data = json::object();
  // Uses the filtered copy of the labels, so the file holds only text values and can be read back
  // by import_labels.
  for (const auto& [key, value] : get_all_labels()) data[key] = value;
  write_json_file(path, data);
}

// ---------------------------------------------------------------------------
// Fiat values

std::optional<bool> Abstract_Wallet::set_fiat_value(const std::string& txid, const std::string& ccy,
                                                    const std::string& text, const FxRates& fx,
                                                    std::optional<std::int64_t> value_sat) {
  // Three results are possible: empty when the transaction is unknown, true when the entry was
  // reset to the computed default, and false when a custom value was stored or the text was
  // unusable. False alone therefore does not prove that anything was written.
  if (!db_->get_transaction(txid)) return std::nullopt;
  std::string cleaned;
  cleaned.reserve(text.size());
  // Grouping commas are dropped, so "1,234.50" is read and stored as "1234.50".
  for (char c : text) {
    if (c != ',') cleaned.push_back(c);
  }
  // Reads a formatted amount back; NaN when the text is no number.
  const auto reread = [&](const Decimal& value) {
    return Decimal::parse(fx.ccy_amount_str(value, /*commas=*/false)).value_or(Decimal::nan());
  };
  bool reset = cleaned.empty();
  if (!reset) {
    const auto text_dec = Decimal::parse(cleaned);
    if (!text_dec || !text_dec->is_finite()) return false;
    try {
      const Decimal def_fiat = value_sat ? default_fiat_value(txid, fx, *value_sat) : Decimal::nan();
      // Both sides go through the currency's display format before they are compared. In a
      // currency shown with two decimals, typing 12.30 over a default of 12.3012 counts as the
      // default and is not pinned as a custom value.
      reset = reread(*text_dec) == reread(def_fiat);
    } catch (const std::exception&) {
      return false;
    }
  }
  // Taken only now, so the rate lookup for the default value above does not run under this lock.
  std::lock_guard guard(lock);
  if (reset) {
    const auto all = db_->get("fiat_value").as_dict();
    const auto per_ccy = all ? all->get_dict(ccy) : nullptr;
    // Resetting means removing the entry, after which get_fiat_value finds nothing and the
    // computed value applies again. A missing table or currency means there is nothing to remove.
    if (per_ccy && per_ccy->contains(txid)) per_ccy->erase(txid);
    return true;
  }
  auto all = db_->get_dict("fiat_value");
  auto per_ccy = all->get_dict(ccy);
  if (!per_ccy) {
    // The currency's dictionary is fetched again after it is created, because the write has to go
    // to the stored dictionary and not to the temporary object passed in.
    all->set(ccy, json::object());
    per_ccy = all->get_dict(ccy);
  }
  // The cleaned text is stored, not a parsed number, so the digits the user typed are kept
  // exactly. get_fiat_value parses it on each read.
  per_ccy->set(txid, cleaned);
  return false;
}

std::optional<Decimal> Abstract_Wallet::get_fiat_value(const std::string& txid, const std::string& ccy) const {
  std::lock_guard guard(lock);
  const auto all = db_->get("fiat_value").as_dict();
  const auto per_ccy = all ? all->get_dict(ccy) : nullptr;
  if (!per_ccy) return std::nullopt;
  const StoredValue value = per_ccy->get(txid);
  if (!value.is_json() || !value.as_json().is_string()) return std::nullopt;
  auto parsed = Decimal::parse(value.as_json().get<std::string>());
  // A stored text that no longer parses to a finite number is treated as absent, so callers fall
  // back to the default value.
  if (!parsed || !parsed->is_finite()) return std::nullopt;
  return parsed;
}

Decimal Abstract_Wallet::default_fiat_value(const std::string& txid, const FxRates& fx,
                                            std::int64_t value_sat) const {
  const PriceFunction rate = [&fx](std::optional<std::int64_t> ts) { return fx.timestamp_rate(ts); };
  return Decimal(value_sat) / coin_decimal() * price_at_timestamp(txid, rate);
}

json Abstract_Wallet::get_tx_item_fiat(const std::string& txid, std::int64_t value, const FxRates& fx,
                                       std::optional<std::int64_t> fee) const {
  json item = json::object();
  compute_tx_item_fiat(*this, txid, value, fx, fee).add_to(item);
  return item;
}

Decimal Abstract_Wallet::price_at_timestamp(const std::string& txid, const PriceFunction& price_func) const {
  const auto timestamp = get_tx_height(txid).timestamp;
  // A time stamp of 0 means the same as none. The price function is then asked without a time, and
  // it decides which price stands for a transaction that is not mined.
  return price_func(timestamp && *timestamp != 0 ? timestamp : std::nullopt);
}

namespace {

// The value is part of the key, because the cached number is the price of that whole amount and
// not a price per coin. Two outputs of one transaction with different values need two entries.
std::string coin_price_key(const std::string& txid, const std::string& ccy, std::int64_t value) {
  return fmt::format("{}:{}:{}", txid, ccy, value);
}

}  // namespace

// The average acquisition price needs the prices of the coins a
// transaction spends, which need the average prices of the transactions
// that made them, and so on back through the wallet's own history.  The
// walk keeps its own stack so that a long chain of self-spends cannot
// exhaust the thread's stack; a cycle (only in a damaged file) gives NaN.
Decimal Abstract_Wallet::average_price(const std::string& txid, const PriceFunction& price_func,
                                       const std::string& ccy) const {
  using Inputs = std::vector<std::pair<std::string, std::int64_t>>;  // (previous txid, value)
  const auto spent_coins = [&](const std::string& t) {
    Inputs out;
    for (const auto& addr : db_->get_txi_addresses(t)) {
      for (const auto& [outpoint, v] : db_->get_txi_addr(t, addr)) {
        // An outpoint is written as "txid:index"; the part before the colon names the transaction
        // that made the coin.
        out.emplace_back(outpoint.substr(0, outpoint.find(':')), v);
      }
    }
    return out;
  };
  const auto cached = [&](const std::string& key) -> std::optional<Decimal> {
    std::lock_guard guard(coin_price_cache_mutex_);
    auto it = coin_price_cache_.find(key);
    if (it == coin_price_cache_.end()) return std::nullopt;
    return it->second;
  };

  // `averages` holds the finished results of this call, `inputs_of` the inputs between a
  // transaction's two visits, and `open` the transactions whose second visit is still to come. The
  // flag on the stack tells the first visit (false) from the second (true).
  std::map<std::string, Decimal> averages;
  std::map<std::string, Inputs> inputs_of;
  std::set<std::string> open;
  std::vector<std::pair<std::string, bool>> stack{{txid, false}};
  while (!stack.empty()) {
    // Copied out of the stack on purpose: the pushes below can move the stack's storage, and a
    // reference into it would then dangle.
    auto [current, expanded] = stack.back();
    // The same transaction can be pushed by several spenders before it is computed. The later
    // copies end up here and are dropped.
    if (averages.count(current)) {
      stack.pop_back();
      continue;
    }
    if (!expanded) {
      // First visit: the entry stays on the stack, marked, and the transactions its price depends
      // on are put on top. They are finished before the entry comes up again.
      stack.back().second = true;
      open.insert(current);
      Inputs& inputs = inputs_of[current] = spent_coins(current);
      for (const auto& [prev, v] : inputs) {
        // An earlier transaction needs no visit when its average is known, when the price of this
        // very coin is cached, or when it is open. The last case is a cycle, and pushing it again
        // would never end.
        if (averages.count(prev) || open.count(prev) || cached(coin_price_key(prev, ccy, v))) continue;
        // A transaction that spends no wallet coin brought its coins in from outside. Its price
        // does not depend on earlier ones, so the second visit asks coin_price for it directly.
        if (db_->get_txi_addresses(prev).empty()) continue;
        stack.emplace_back(prev, false);
      }
      continue;
    }
    // Second visit: the walk has dealt with the inputs, so the average can be formed. The entry
    // leaves `open` here, which keeps that set equal to the transactions between their two visits.
    stack.pop_back();
    open.erase(current);
    const Inputs inputs = std::move(inputs_of[current]);
    inputs_of.erase(current);
    // With no wallet coin spent there is no cost to average, and the result is NaN, not zero. Zero
    // would look like coins that were free.
    if (inputs.empty()) {
      averages.emplace(current, Decimal::nan());
      continue;
    }
    std::int64_t input_value = 0;
    Decimal total_price(0);
    for (const auto& [prev, v] : inputs) {
      input_value += v;
      const std::string key = coin_price_key(prev, ccy, v);
      if (auto hit = cached(key)) {
        total_price += *hit;
      } else if (!db_->get_txi_addresses(prev).empty()) {
        auto it = averages.find(prev);
        // A missing average here stands for an input on a cycle. It contributes NaN, and that NaN
        // is not put into the shared cache by this step.
        const Decimal avg = it == averages.end() ? Decimal::nan() : it->second;
        const Decimal price = avg * Decimal(v) / coin_decimal();
        if (it != averages.end()) {
          std::lock_guard guard(coin_price_cache_mutex_);
          coin_price_cache_.emplace(key, price);
        }
        total_price += price;
      } else {
        // This call cannot recurse into average_price, because coin_price does so only for a
        // transaction that spends wallet coins and that case was handled above.
        total_price += coin_price(prev, price_func, ccy, v);
      }
    }
    const Decimal coins = Decimal(input_value) / coin_decimal();
    // The result is a price per coin, weighted by amount. One coin bought for 50 and three bought
    // for 210 give 260 / 4 = 65. Inputs worth nothing in total give NaN and avoid a division by
    // zero.
    averages.emplace(current, coins.is_zero() ? Decimal::nan() : total_price / coins);
  }
  return averages.at(txid);
}

Decimal Abstract_Wallet::coin_price(const std::string& txid, const PriceFunction& price_func,
                                    const std::string& ccy, std::optional<std::int64_t> txin_value) const {
  // Without a known value there is nothing to price, and NaN carries that on into any sum that
  // uses it.
  if (!txin_value) return Decimal::nan();
  const std::string key = coin_price_key(txid, ccy, *txin_value);
  {
    // The mutex is held for the lookup only, since average_price below takes the same mutex
    // itself.
    std::lock_guard guard(coin_price_cache_mutex_);
    auto it = coin_price_cache_.find(key);
    if (it != coin_price_cache_.end()) return it->second;
  }
  // A coin made by one of the wallet's own spends inherits the average cost of what was spent: an
  // average of 65 gives a half-coin output the price 32.5. Such results are cached, as they can
  // take a long walk to find.
  if (!db_->get_txi_addresses(txid).empty()) {
    const Decimal result = average_price(txid, price_func, ccy) * Decimal(*txin_value) / coin_decimal();
    std::lock_guard guard(coin_price_cache_mutex_);
    coin_price_cache_.emplace(key, result);
    return result;
  }
  // For coins from outside, a user's fiat value comes before the market price at the time of
  // receipt. Neither is cached here; they are read anew on each call.
  if (auto stored = get_fiat_value(txid, ccy)) return *stored;
  return price_at_timestamp(txid, price_func) * Decimal(*txin_value) / coin_decimal();
}

Decimal Abstract_Wallet::unrealized_gains(const AddressDomain& domain, const PriceFunction& price_func,
                                          const std::string& ccy) const {
  const auto coins = get_utxos(domain);
  // The price without a time stamp is applied to all coins held. Two coins at 50 are worth 100; if
  // they were acquired for 70 in total, the unrealized gain is 30.
  const Decimal p = price_func(std::nullopt);
  Decimal ap(0);
  std::int64_t total = 0;
  for (const auto& coin : coins) {
    ap += coin_price(coin->prevout.txid_hex(), price_func, ccy, get_txin_value(*coin));
    total += coin->value_sats().value_or(0);
  }
  const Decimal lp = Decimal(total) * p / coin_decimal();
  return lp - ap;
}

void Abstract_Wallet::clear_coin_price_cache() {
  // Cached prices depend on rates and on fiat values the user can edit, and the code here drops
  // them only through this call.
  std::lock_guard guard(coin_price_cache_mutex_);
  coin_price_cache_.clear();
}

// ---------------------------------------------------------------------------
// History

namespace {

// get_label_for_txid over a copy of the labels taken once for a whole
// history.
std::string label_for_txid_from(const Abstract_Wallet& wallet, const std::map<std::string, std::string>& labels,
                                const std::string& txid) {
  // A shortcut for wallets without labels, which spares the address lookups in the database for
  // every history item.
  if (labels.empty()) return "";
  return label_for_txid_with(*wallet.db(), txid, [&labels](const std::string& key) {
    auto it = labels.find(key);
    return it == labels.end() ? std::string() : it->second;
  });
}

std::vector<OnchainItem> onchain_items(const Abstract_Wallet& wallet, const AddressDomain& domain) {
  const auto labels = wallet.get_all_labels();
  std::vector<HistoryItem> history = wallet.get_history(domain);
  std::vector<OnchainItem> out;
  out.reserve(history.size());
  std::int64_t monotonic = 0;
  // Transactions of one block share its time: its date is written once.
  std::optional<std::int64_t> last_timestamp;
  json last_date;
  for (auto& hist : history) {
    const auto& mined = hist.tx_mined_status;
    const std::int64_t ts = mined.timestamp && *mined.timestamp != 0 ? *mined.timestamp : kUnminedTimestamp;
    // The running maximum never goes down, so block times of 100, 90 and 120 become 100, 100 and
    // 120. Sorting by it keeps the history's own order, and everything after an unmined item takes
    // the large unmined stamp as well.
    monotonic = std::max(monotonic, ts);
    // Members appended in order (each key is new), without operator[]'s
    // search.
    json data = json::object();
    auto& members = static_cast<json::object_t::Container&>(data.get_ref<json::object_t&>());
    members.reserve(16);  // room for what the full history adds: a copy on growth would be deep
    const auto put = [&members](const char* key, json value) { members.emplace_back(key, std::move(value)); };
    put("txid", hist.txid);
    put("fee_sat", optional_json(hist.fee));
    put("height", mined.height);
    put("confirmations", optional_json(mined.conf));
    put("timestamp", optional_json(mined.timestamp));
    put("monotonic_timestamp", monotonic);
    put("incoming", hist.delta > 0);
    put("bc_value", Satoshis{hist.delta});
    put("bc_balance", Satoshis{hist.balance});
    // The first test is needed for the start of the list, and it also holds after an item without
    // a time, so a date is never reused from before anything was computed.
    if (!last_timestamp || mined.timestamp != last_timestamp) {
      last_date = date_json(mined.timestamp);
      last_timestamp = mined.timestamp;
    }
    put("date", last_date);
    put("label", label_for_txid_from(wallet, labels, hist.txid));
    put("txpos_in_block", optional_json(mined.txpos));
    // The history entry is moved only here, after its last use above; `hist` and `mined` must not
    // be read past this line.
    out.push_back(OnchainItem{std::move(hist), std::move(data), monotonic});
  }
  return out;
}

// The rates must exist, be switched on and cover past dates; callers rely on this also meaning
// that `fx` is not null.
bool fiat_history_enabled(const FxRates* fx) { return fx && fx->is_enabled() && fx->has_history(); }

}  // namespace

std::vector<json> Abstract_Wallet::get_onchain_history(const AddressDomain& domain) const {
  std::vector<json> out;
  for (auto& item : onchain_items(*this, domain)) out.push_back(std::move(item.data));
  return out;
}

json Abstract_Wallet::get_full_history(const FxRates* fx, const AddressDomain& onchain_domain,
                                       bool include_lightning) const {
  struct Entry {
    std::string key;
    json data;
    std::int64_t value_msat = 0;
    std::optional<std::int64_t> fee_sat;
    bool lightning = false;
    // An on-chain item as onchain_items made it: its running time stamp,
    // and no "value" or "balance" yet.
    bool plain_onchain = false;
    std::int64_t monotonic = 0;
  };
  std::vector<Entry> entries;
  const auto worker = lnworker();

  // The worker's notes on on-chain transactions, keyed by txid. A result that is not an object is
  // replaced by an empty one, so the lookups below simply find nothing.
  json ln_onchain = worker ? worker->get_onchain_history() : json::object();
  if (!ln_onchain.is_object()) ln_onchain = json::object();
  for (auto& item : onchain_items(*this, onchain_domain)) {
    Entry entry;
    entry.key = std::move(item.item.txid);  // not read again
    entry.value_msat = item.item.delta * 1000;
    entry.fee_sat = item.item.fee;
    entry.data = std::move(item.data);
    entry.plain_onchain = true;
    entry.monotonic = item.monotonic;
    auto it = ln_onchain.find(entry.key);
    if (it != ln_onchain.end() && it->is_object()) {
      entry.data["group_id"] = it->value("group_id", json(nullptr));
      entry.data["label"] = it->value("label", json(""));
      entry.data["type"] = it->value("type", json(nullptr));
      const auto msat = msat_of(it->value("amount_msat", json(nullptr))).value_or(0);
      entry.data["ln_value"] = Satoshis{sat_of_msat(msat)};
      // The Lightning side of a transaction that moves funds between the two layers is added to
      // its on-chain delta. For a delta of -100000 base units and 99000000 msat gained in a
      // channel, the entry counts as -1000000 msat, or -1000 base units.
      entry.value_msat += msat;
    }
    entries.push_back(std::move(entry));
  }

  if (worker && include_lightning) {
    const json payments = worker->get_lightning_history();
    if (payments.is_object()) {
      // Payments replace the on-chain item of their transaction.
      std::unordered_map<std::string, std::size_t> index_of;
      index_of.reserve(entries.size() + payments.size());
      for (std::size_t i = 0; i < entries.size(); ++i) index_of.emplace(entries[i].key, i);
      for (const auto& [payment_key, payment] : payments.items()) {
        if (!payment.is_object()) continue;
        Entry entry;
        entry.data = payment;
        entry.lightning = true;
        const auto msat = msat_of(payment.value("amount_msat", json(nullptr))).value_or(0);
        entry.value_msat = msat;
        entry.data["lightning"] = true;
        entry.data["ln_value"] = Satoshis{sat_of_msat(msat)};
        const json txid = payment.value("txid", json(nullptr));
        if (txid.is_string() && !txid.get<std::string>().empty()) {
          // A payment is filed under its txid if it has one, else under its payment hash, else
          // under the key the worker used. Only the first kind is meant to meet an on-chain entry
          // in the index.
          entry.key = txid.get<std::string>();
        } else {
          const json hash = payment.value("payment_hash", json(nullptr));
          entry.key = hash.is_string() ? hash.get<std::string>() : payment_key;
        }
        auto existing = index_of.find(entry.key);
        if (existing != index_of.end()) {
          // The whole entry is replaced, so the value comes from the payment alone and the entry
          // loses its on-chain marking. Entries are overwritten or appended but never removed,
          // which keeps the positions in the index valid.
          entries[existing->second] = std::move(entry);
        } else {
          index_of[entry.key] = entries.size();
          entries.push_back(std::move(entry));
        }
      }
    }
  }

  // Sort by the running time stamp, else the time stamp, else last.
  const auto sort_key = [](const json& data) -> std::int64_t {
    for (const char* name : {"monotonic_timestamp", "timestamp"}) {
      auto it = data.find(name);
      if (it != data.end() && it->is_number_integer() && it->get<std::int64_t>() != 0) {
        return it->get<std::int64_t>();
      }
    }
    // An entry without any usable time sorts to the very end, even after unmined transactions.
    return std::numeric_limits<std::int64_t>::max();
  };
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An on-chain item's running time stamp is never 0 (a missing time
    // stamp counts as the unmined one).
    const Entry& e = entries[i];
    // The raw number is used where there is one, which saves a search through the JSON members for
    // each on-chain item.
    order.emplace_back(e.plain_onchain && e.monotonic != 0 ? e.monotonic : sort_key(e.data), i);
  }
  // The sort must be stable: transactions of one block, and those not yet mined, share a key and
  // have to keep the order of the history, or the running balances below would come out in another
  // sequence.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  const bool with_fiat = fiat_history_enabled(fx);
  json out = json::object();
  // The keys are unique already: append to the object's list directly, since
  // the ordered object's own insert searches every key it holds.
  auto& out_items = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
  out_items.reserve(entries.size());
  std::int64_t balance_msat = 0;
  for (const auto& [unused_key, index] : order) {
    Entry& entry = entries[index];
    // The balance is summed in msat over the sorted entries and cut to base units only for
    // display. Adding up rounded values instead would lose the parts below one unit: three
    // payments of 500 msat show a balance of 1, not 0.
    balance_msat += entry.value_msat;
    if (entry.plain_onchain) {
      // New keys: appended without the ordered object's search.
      auto& members = static_cast<json::object_t::Container&>(entry.data.get_ref<json::object_t&>());
      members.emplace_back("value", Satoshis{sat_of_msat(entry.value_msat)});
      members.emplace_back("balance", Satoshis{sat_of_msat(balance_msat)});
    } else {
      entry.data["value"] = Satoshis{sat_of_msat(entry.value_msat)};
      entry.data["balance"] = Satoshis{sat_of_msat(balance_msat)};
    }
    if (with_fiat) {
      const json txid = entry.data.value("txid", json(nullptr));
      // On-chain entries get the full set of fiat fields, including any custom value and capital
      // gain. Payments and entries without a txid get only the amount at the rate of their time,
      // marked as default.
      if (!entry.lightning && txid.is_string()) {
        const json fiat =
            get_tx_item_fiat(txid.get<std::string>(), sat_of_msat(entry.value_msat), *fx, entry.fee_sat);
        for (const auto& [k, v] : fiat.items()) entry.data[k] = v;
      } else {
        const json ts = entry.data.value("timestamp", json(nullptr));
        std::optional<std::int64_t> when;
        if (ts.is_number_integer() && ts.get<std::int64_t>() != 0) when = ts.get<std::int64_t>();
        const Decimal fiat_value =
            decimal_sat_of_msat(entry.value_msat) / coin_decimal() * fx->timestamp_rate(when);
        const std::string ccy = fx->get_currency();
        entry.data["fiat_value"] = Fiat(fiat_value, ccy);
        entry.data["fiat_default"] = true;
      }
    }
    // Each index occurs once in `order`, so moving the key and data out here cannot empty an entry
    // that is still needed.
    out_items.emplace_back(std::move(entry.key), std::move(entry.data));
  }
  return out;
}

json Abstract_Wallet::get_detailed_history(std::optional<std::int64_t> from_timestamp,
                                           std::optional<std::int64_t> to_timestamp, const FxRates* fx,
                                           bool show_addresses) const {
  const bool with_fiat = fiat_history_enabled(fx);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  json transactions = json::array();
  std::int64_t income = 0;
  std::int64_t expenditures = 0;
  Decimal capital_gains(0);
  Decimal fiat_income(0);
  Decimal fiat_expenditures(0);
  std::optional<std::int64_t> start_balance;
  std::int64_t end_balance = 0;
  for (auto& entry : onchain_items(*this, std::nullopt)) {
    const auto& hist = entry.item;
    // A transaction without a time counts as happening now, so it is included unless the period
    // ends at or before this moment.
    const std::int64_t when = hist.tx_mined_status.timestamp.value_or(now);
    if (from_timestamp && when < *from_timestamp) continue;
    // The period includes its start and excludes its end, so two adjoining periods never count a
    // transaction twice.
    if (to_timestamp && when >= *to_timestamp) continue;
    json& item = entry.data;
    item["fee"] = hist.fee ? json(Satoshis{*hist.fee}) : json(nullptr);
    if (show_addresses) {
      json inputs = json::array();
      json outputs = json::array();
      if (const auto tx = db_->get_transaction(hist.txid)) {
        for (const auto& txin : tx->inputs()) inputs.push_back(txin.to_json());
        for (const auto& txout : tx->outputs()) {
          json o = json::object();
          o["address"] = txout.get_ui_address_str();
          o["value"] = Satoshis{txout.value.sats()};
          outputs.push_back(std::move(o));
        }
      }
      item["inputs"] = std::move(inputs);
      item["outputs"] = std::move(outputs);
    }
    const std::int64_t value = hist.delta;
    if (value < 0) {
      // Outgoing amounts are summed as positive numbers, here and in the fiat totals.
      expenditures += -value;
    } else {
      income += value;
    }
    if (with_fiat) {
      const TxItemFiat fiat = compute_tx_item_fiat(*this, hist.txid, value, *fx, hist.fee);
      const Decimal fiat_value = fiat.value;
      fiat.add_to(item);
      if (value < 0) {
        capital_gains += fiat.capital_gain.value_or(Decimal(0));
        fiat_expenditures += -fiat_value;
      } else {
        fiat_income += fiat_value;
      }
    }
    // The balance before the first item in the period: an item with balance 700 and delta 200
    // gives a start balance of 500. The end balance is that of the last item let through.
    if (!start_balance) start_balance = hist.balance - hist.delta;
    end_balance = hist.balance;
    transactions.push_back(std::move(item));
  }

  json summary = json::object();
  // A period without transactions gets an empty summary object, not one filled with zeros.
  if (!transactions.empty()) {
    const bool both_bounds = from_timestamp && to_timestamp;
    summary["start_date"] = both_bounds ? date_json(from_timestamp) : json(nullptr);
    summary["end_date"] = both_bounds ? date_json(to_timestamp) : json(nullptr);
    summary["start_balance"] = Satoshis{start_balance.value_or(0)};
    summary["end_balance"] = Satoshis{end_balance};
    summary["incoming"] = Satoshis{income};
    summary["outgoing"] = Satoshis{expenditures};
    if (with_fiat) {
      const std::string ccy = fx->get_currency();
      const PriceFunction rate_func = [fx](std::optional<std::int64_t> ts) { return fx->timestamp_rate(ts); };
      // Computed over the coins the wallet holds at the time of the call; the requested period
      // does not limit it.
      const Decimal unrealized = unrealized_gains(std::nullopt, rate_func, ccy);
      // Without both bounds there is no date to take a rate for. The NaN passes through the
      // multiplication and marks the four start and end figures as unknown.
      const Decimal start_rate = both_bounds ? fx->timestamp_rate(from_timestamp) : Decimal::nan();
      const Decimal end_rate = both_bounds ? fx->timestamp_rate(to_timestamp) : Decimal::nan();
      const auto historical = [&](std::int64_t sat, const Decimal& rate) {
        return Decimal(sat) / coin_decimal() * rate;
      };
      summary["fiat_currency"] = ccy;
      summary["fiat_capital_gains"] = Fiat(capital_gains, ccy);
      summary["fiat_incoming"] = Fiat(fiat_income, ccy);
      summary["fiat_outgoing"] = Fiat(fiat_expenditures, ccy);
      summary["fiat_unrealized_gains"] = Fiat(unrealized, ccy);
      summary["fiat_start_balance"] = Fiat(historical(start_balance.value_or(0), start_rate), ccy);
      summary["fiat_end_balance"] = Fiat(historical(end_balance, end_rate), ccy);
      // The value of exactly one coin, which makes this and the next field the exchange rates at
      // the two bounds.
      summary["fiat_start_value"] = Fiat(historical(COIN, start_rate), ccy);
      summary["fiat_end_value"] = Fiat(historical(COIN, end_rate), ccy);
    }
  }
  json out = json::object();
  out["transactions"] = std::move(transactions);
  out["summary"] = std::move(summary);
  return out;
}

std::int64_t Abstract_Wallet::balance_at_timestamp(const AddressDomain& domain, std::int64_t timestamp) const {
  std::int64_t balance = 0;
  for (const auto& item : get_history(domain)) {
    balance = item.balance;
    const auto& ts = item.tx_mined_status.timestamp;
    // The first item later than the time stamp, or not mined, ends the walk, and its own change is
    // taken off again. With balances 500 and then 700 and the second item too late, the result is
    // 700 - 200 = 500. An item at exactly the time stamp is still counted.
    if (!ts || *ts > timestamp) return balance - item.delta;
  }
  return balance;
}

std::pair<int, std::string> Abstract_Wallet::get_tx_status(const std::string& txid, const TxMinedInfo& info) const {
  const int height = info.height;
  const int conf = info.conf.value_or(0);
  // For a transaction valid only in a later block the confirmation count is read as negative: -5
  // gives "in 5 blocks".
  if (height == TX_HEIGHT_FUTURE) return {2, fmt::format("in {} blocks", -conf)};
  std::vector<std::string> extra;
  int status = 0;
  if (conf == 0) {
    const auto tx = db_->get_transaction(txid);
    if (!tx) return {2, "unknown"};
    if (!tx->is_final()) extra.emplace_back("rbf");
    const auto fee = get_tx_fee(txid);
    if (fee) {
      const auto size = static_cast<std::int64_t>(tx->estimated_size());
      if (size > 0) {
        const Decimal fee_per_byte = Decimal(*fee) / Decimal(size);
        extra.push_back(format_fee_satoshis(fee_per_byte) + " sat/b");
        if ((height == TX_HEIGHT_UNCONF_PARENT || height == TX_HEIGHT_UNCONFIRMED) && config_->mempool_fees()) {
          // The depth is in bytes, and 2500000 is shown as "2.50 MB". It is added only for
          // transactions waiting in the mempool and only when fee estimates from there are at
          // hand.
          if (const auto depth = config_->fee_to_depth(fee_per_byte)) {
            extra.push_back(fmt::format("{:.2f} MB", static_cast<double>(*depth) / 1000000.0));
          }
        }
      }
    }
    if (height == TX_HEIGHT_LOCAL) {
      status = 3;
    } else if (height == TX_HEIGHT_UNCONF_PARENT) {
      status = 1;
    } else if (height == TX_HEIGHT_UNCONFIRMED) {
      status = 0;
    } else {
      // A height without confirmations is a transaction reported as mined whose proof has not been
      // checked yet, shown as "Not Verified".
      status = 2;
    }
  } else {
    // One confirmation gives 4, three give 6, and six or more give 9. Confirmed transactions thus
    // stay above the text statuses 0 to 3 and show their time as text.
    status = 3 + std::min(conf, 6);
  }
  std::string text;
  if (status < 4) {
    text = tx_status_text(status);
  } else {
    text = info.timestamp && *info.timestamp != 0 ? format_time(info.timestamp) : _("unknown");
  }
  if (!extra.empty()) text += " [" + join(extra, ", ") + "]";
  return {status, text};
}

TxWalletDetails Abstract_Wallet::get_tx_info(const Transaction& tx) const {
  const TxWalletDelta delta = get_wallet_delta(tx);
  TxWalletDetails details;
  std::optional<std::int64_t> fee = delta.fee;
  const auto txid = tx.txid();
  details.txid = txid;
  if (const auto worker = lnworker(); worker && txid) {
    const auto funding = worker->channel_funding_txids();
    details.is_lightning_funding_tx = std::find(funding.begin(), funding.end(), *txid) != funding.end();
  }
  const auto stored = txid ? db_->get_transaction(*txid) : nullptr;
  // Offered for a wallet transaction that is not stored, or is stored only in incomplete form, so
  // that a signed version can take the place of a partial one.
  details.can_save_as_local = delta.is_relevant && txid && (!stored || !stored->is_complete());
  details.tx_mined_status = get_tx_height(txid);
  const int height = details.tx_mined_status.height;
  details.can_remove = (height == TX_HEIGHT_FUTURE || height == TX_HEIGHT_LOCAL) && delta.is_relevant && stored;
  const bool online = network() != nullptr;
  // Bumping needs at least one input of the wallet and a transaction that signals it may be
  // replaced.
  const bool replaceable = delta.is_any_input_ismine && !tx.is_final();
  if (tx.is_complete()) {
    if (stored) {
      details.label = get_label_for_txid(*txid);
      if (height > 0) {
        const int conf = details.tx_mined_status.conf.value_or(0);
        details.status = conf ? fmt::format(fmt::runtime(_("{} confirmations")), conf) : _("Not verified");
      } else if (height == TX_HEIGHT_UNCONF_PARENT || height == TX_HEIGHT_UNCONFIRMED) {
        details.status = _("Unconfirmed");
        // The delta may lack the fee when not all inputs are known to the wallet; the stored or
        // reported fee is then used, and it also reaches the amount and fee fields at the end.
        if (!fee) fee = get_tx_fee(*txid);
        const auto size = static_cast<std::int64_t>(tx.estimated_size());
        if (fee && *fee != 0 && online && config_->mempool_fees() && size > 0) {
          details.mempool_depth_bytes = config_->fee_to_depth(Decimal(*fee) / Decimal(size));
        }
        details.can_bump = replaceable;
        if (replaceable) {
          bool all_mine = true;
          for (const auto& txout : tx.outputs()) {
            if (!is_mine(txout.address())) {
              all_mine = false;
              break;
            }
          }
          // Cancelling makes sense only if some output leaves the wallet; when all outputs are its
          // own, there is no payment to take back.
          details.can_dscancel = !all_mine;
        }
      } else {
        details.status = _("Local");
        details.can_broadcast = online;
        details.can_bump = replaceable;
      }
    } else {
      details.status = _("Signed");
      details.can_broadcast = online;
    }
  } else if (const auto* ptx = dynamic_cast<const PartialTransaction*>(&tx)) {
    // Signatures present and signatures required, so one of two reads as "(1/2)".
    const auto [s, r] = ptx->signature_count();
    details.status = s == 0 ? _("Unsigned") : _("Partially signed") + fmt::format(" ({}/{})", s, r);
  } else {
    details.status = _("Unsigned");
  }
  if (delta.is_relevant) {
    // When all inputs are the wallet's, the delta includes the fee. Sending 1000 with a fee of 10
    // gives a delta of -1010, and adding the fee back shows the amount as -1000.
    details.amount = delta.is_all_input_ismine && fee ? delta.delta + *fee : delta.delta;
  }
  details.fee = fee;
  // This comes last so that it overrides the branches above. A replacement would have a different
  // txid, and a channel refers to its funding output by txid.
  if (details.is_lightning_funding_tx) details.can_bump = false;
  return details;
}

Balance Abstract_Wallet::get_frozen_balance() const {
  std::set<std::string> frozen_addresses;
  std::set<std::string> frozen_coins;
  {
    // Both sets are copied together and the lock is released before the balances are computed.
    std::lock_guard guard(lock);
    frozen_addresses = frozen_addresses_;
    frozen_coins = frozen_coins_;
  }
  if (frozen_coins.empty()) {
    return get_balance(std::vector<std::string>(frozen_addresses.begin(), frozen_addresses.end()));
  }
  const Balance all = get_balance();
  // With single coins frozen, the frozen part is found as the total less what remains spendable.
  // Summing frozen addresses and frozen coins would count a frozen coin on a frozen address twice.
  // With 100 in all, 30 on a frozen address and a frozen coin of 20 elsewhere, the rest is 50 and
  // the frozen balance 50.
  const Balance rest = get_balance(std::nullopt, &frozen_addresses, &frozen_coins);
  return Balance{all.confirmed - rest.confirmed, all.unconfirmed - rest.unconfirmed, all.unmatured - rest.unmatured};
}

}  // namespace vantorel
