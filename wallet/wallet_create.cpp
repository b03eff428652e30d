// Creating and restoring wallet files, and sweeping private keys.
//
// Creation and restore build the whole wallet in memory first: the storage
// object for the path is made (it only probes the directory), the database
// and the wallet are filled, and the first write happens when the password
// is applied, so no secret ever reaches the disk unencrypted when a
// password is given.  A failure on the way leaves no file behind.
#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/ecc.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"
#include "wallet/wallet.h"

namespace vantorel {

namespace {

constexpr double SWEEP_TX_FETCH_TIMEOUT = 30.0;

bool path_exists(const std::string& path) {
  std::error_code ec;
  // A dangling link counts as present: writing there would follow it.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

void refuse_existing_file(const std::string& path) {
  if (path_exists(path)) throw VantorelError("Remove the existing wallet first!");
}

// The storage object for a path that holds no file yet.  Nothing is written.
std::shared_ptr<WalletStorage> new_storage(const std::string& path) {
  refuse_existing_file(path);
  auto storage = std::make_shared<WalletStorage>(path);
  if (storage->file_exists()) throw VantorelError("Remove the existing wallet first!");
  return storage;
}

// Removes the file that `storage` wrote, after a failure.  A file that was
// there before, or that another writer put there, is never touched: the
// storage reports a file only once its own write succeeded.
void remove_written_file(const WalletStorage& storage) {
  if (!storage.file_exists()) return;
  std::error_code ec;
  std::filesystem::remove(storage.path(), ec);
}

// Applies the password, derives what is missing and saves.  The first
// write of the file happens here.
void finish_new_wallet(Abstract_Wallet& wallet, const WalletStorage& storage,
                       const std::optional<std::string>& password, bool encrypt_file) {
  if (storage.file_exists() || path_exists(storage.path()))
    throw std::logic_error("file was created too soon! plaintext keys might have been written to disk");
  wallet.update_password(std::nullopt, password, encrypt_file);
  wallet.synchronize();
  wallet.save_db();
}

std::string strip_whitespace(const std::string& text) {
  constexpr const char* blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

template <typename F>
auto removing_file_on_failure(const std::shared_ptr<WalletStorage>& storage, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    remove_written_file(*storage);
    throw;
  }
}

}  // namespace

NewWalletResult create_new_wallet(const std::string& path, SimpleConfig& config,
                                  const std::optional<std::string>& passphrase,
                                  const std::optional<std::string>& password, bool encrypt_file,
                                  const std::optional<std::string>& seed_type, std::optional<int> gap_limit) {
  auto storage = new_storage(path);
  return removing_file_on_failure(storage, [&] {
    auto db = std::make_shared<WalletDB>("", /*manual_upgrades=*/false);
    const std::string seed = seed_type ? Mnemonic("en").make_seed(*seed_type) : Mnemonic("en").make_seed();
    auto keystore = from_seed(seed, passphrase.value_or(""));
    db->put("keystore", keystore->dump());
    db->put("wallet_type", "standard");
    if (gap_limit) db->put("gap_limit", *gap_limit);
    auto wallet = Wallet(db, storage, config);
    finish_new_wallet(*wallet, *storage, password, encrypt_file);
    return NewWalletResult{
        seed, wallet,
        "Please keep your seed in a safe place; if you lose it, you will not be able to restore your wallet."};
  });
}

RestoredWalletResult restore_wallet_from_text(const std::string& text_in, const std::string& path, SimpleConfig& config,
                                              const std::optional<std::string>& passphrase,
                                              const std::optional<std::string>& password, bool encrypt_file,
                                              std::optional<int> gap_limit) {
  auto storage = new_storage(path);
  return removing_file_on_failure(storage, [&] {
    auto db = std::make_shared<WalletDB>("", /*manual_upgrades=*/false);
    const std::string stripped = strip_whitespace(text_in);
    const std::vector<std::string> parts = split_words(stripped);

    std::shared_ptr<Abstract_Wallet> wallet;
    auto restore_addresses = [&] {
      db->put("wallet_type", "imported");
      wallet = Wallet(db, storage, config);
      auto [good, bad] = wallet->import_addresses(parts, /*write_to_disk=*/false);
      if (good.empty()) throw VantorelError("None of the given addresses can be imported");
    };
    auto restore_private_keys = [&](const std::vector<std::string>& keys) {
      db->put("keystore", Imported_KeyStore(json::object()).dump());
      db->put("wallet_type", "imported");
      wallet = Wallet(db, storage, config);
      auto* imported = dynamic_cast<Imported_Wallet*>(wallet.get());
      if (!imported) throw std::logic_error("restore: the imported wallet type does not build an Imported_Wallet");
      auto [good, bad] = imported->import_private_keys(keys, std::nullopt, /*write_to_disk=*/false);
      if (good.empty()) throw VantorelError("None of the given privkeys can be imported");
    };
    auto restore_keystore = [&](std::shared_ptr<KeyStore> keystore) {
      db->put("keystore", keystore->dump());
      db->put("wallet_type", "standard");
      if (gap_limit) db->put("gap_limit", *gap_limit);
      wallet = Wallet(db, storage, config);
    };

    if (is_address_list(stripped)) {
      restore_addresses();
    } else if (auto keys = get_private_keys(stripped, /*allow_spaces_inside_key=*/false)) {
      restore_private_keys(*keys);
    } else if (is_master_key(stripped)) {
      restore_keystore(from_master_key(stripped));
    } else if (is_seed(stripped)) {
      restore_keystore(from_seed(stripped, passphrase.value_or("")));
    } else if (std::any_of(parts.begin(), parts.end(), [](const std::string& part) { return is_address(part); })) {
      // Addresses with a few mistyped ones among them: the good ones are
      // imported, the others refused one by one.
      restore_addresses();
    } else {
      throw VantorelError("Seed or key not recognized");
    }
    finish_new_wallet(*wallet, *storage, password, encrypt_file);
    return RestoredWalletResult{wallet,
                                "This wallet was restored offline. It may contain more addresses than displayed. "
                                "Start a daemon and use load_wallet to sync its history."};
  });
}

// ---------------------------------------------------------------------------
// Sweeping

namespace {

struct SweepState {
  std::vector<std::shared_ptr<PartialTxInput>> inputs;
  KeyPairs keypairs;
  std::set<std::string> outpoints;  // of `inputs`
  std::size_t imax = 0;
  bool failed = false;
};

// The coins of one key in one script type.  Runs on the loop thread, like
// every other lookup of the same sweep, so the shared state needs no lock.
asio::awaitable<void> find_utxos_for_privkey(std::shared_ptr<WalletNetwork> network, std::shared_ptr<SweepState> state,
                                             std::string txin_type, Bytes secret, bool compressed) {
  const std::string pubkey = ECPrivkey(secret).get_public_key_hex(compressed);
  std::string scripthash;
  if (txin_type == "p2pkh" || txin_type == "p2wpkh" || txin_type == "p2wpkh-p2sh") {
    scripthash = address_to_scripthash(pubkey_to_address(txin_type, pubkey));
  } else if (txin_type == "p2pk") {
    scripthash = script_to_scripthash(public_key_to_p2pk_script(pubkey));
  } else {
    throw VantorelError("unexpected txin_type to sweep: " + txin_type);
  }
  state->keypairs[pubkey] = {secret, compressed};
  const json unspent = co_await network->listunspent_for_scripthash(scripthash);
  if (!unspent.is_array()) co_return;
  for (const auto& item : unspent) {
    if (state->inputs.size() >= state->imax) break;
    const std::string tx_hash = item.at("tx_hash").get<std::string>();
    const auto tx_pos = item.at("tx_pos").get<std::int64_t>();
    const auto height = item.at("height").get<std::int64_t>();
    // The same key given twice (or a minikey whose two forms are one) must
    // not spend a coin twice.
    const std::string outpoint = tx_hash + ":" + std::to_string(tx_pos);
    if (state->outpoints.count(outpoint)) continue;
    const std::string raw = co_await network->get_transaction(tx_hash, SWEEP_TX_FETCH_TIMEOUT);
    auto prev_tx = std::make_shared<Transaction>(raw);
    const auto outputs = prev_tx->outputs();
    if (tx_pos < 0 || static_cast<std::size_t>(tx_pos) >= outputs.size() ||
        script_to_scripthash(ByteSpan(outputs[static_cast<std::size_t>(tx_pos)].scriptpubkey)) != scripthash)
      throw VantorelError("scripthash mismatch when sweeping");
    auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(tx_hash), static_cast<std::uint32_t>(tx_pos)));
    // Refuses a transaction whose txid is not the one asked for.
    txin->set_utxo(prev_tx);
    txin->block_height = static_cast<int>(height);
    txin->script_type = txin_type;
    txin->pubkeys = {bfh(pubkey)};
    txin->num_sig = 1;
    if (txin_type == "p2wpkh-p2sh") txin->redeem_script = bfh(p2wpkh_nested_script(pubkey));
    // Another lookup may have filled the list while this one waited.
    if (state->inputs.size() >= state->imax) break;
    if (!state->outpoints.insert(outpoint).second) continue;
    state->inputs.push_back(std::move(txin));
  }
}

// The first failure of the lookups ends the sweep and cancels the others;
// failures that follow it (a lost server fails every lookup at once) are
// dropped instead of being reported as unretrieved.
asio::awaitable<void> first_failure_only(std::shared_ptr<SweepState> state, asio::awaitable<void> lookup) {
  try {
    co_await std::move(lookup);
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    if (state->failed) co_return;
    state->failed = true;
    throw;
  }
}

}  // namespace

asio::awaitable<std::pair<std::vector<std::shared_ptr<PartialTxInput>>, KeyPairs>> sweep_preparations(
    std::vector<std::string> privkeys, std::shared_ptr<WalletNetwork> network, int imax) {
  if (!network) throw std::invalid_argument("sweep_preparations needs a network");
  auto state = std::make_shared<SweepState>();
  state->imax = imax > 0 ? static_cast<std::size_t>(imax) : 0;
  {
    TaskGroup group(co_await asio::this_coro::executor);
    for (const auto& sec : privkeys) {
      DeserializedPrivkey key = deserialize_privkey(sec);
      group.spawn(first_failure_only(
          state, find_utxos_for_privkey(network, state, key.txin_type, key.secret_bytes, key.compressed)));
      if (is_minikey(sec)) {
        // A minikey says nothing about compression: look for both.
        group.spawn(first_failure_only(
            state, find_utxos_for_privkey(network, state, key.txin_type, key.secret_bytes, !key.compressed)));
      }
      if (key.txin_type == "p2pkh") {
        group.spawn(
            first_failure_only(state, find_utxos_for_privkey(network, state, "p2pk", key.secret_bytes, key.compressed)));
      }
    }
    co_await group.join();
  }
  if (state->inputs.empty()) throw UserFacingException("No inputs found.");
  co_return std::make_pair(std::move(state->inputs), std::move(state->keypairs));
}

namespace {

PartialTransaction build_sweep_tx(std::vector<std::shared_ptr<PartialTxInput>> inputs, const KeyPairs& keypairs,
                                  const WalletNetwork& network, const SimpleConfig& config,
                                  const std::string& to_address, std::optional<std::int64_t> fee,
                                  std::optional<std::uint32_t> locktime, std::optional<std::int32_t> tx_version) {
  std::int64_t total = 0;
  for (const auto& txin : inputs) total += txin->value_sats().value_or(0);
  const Bytes script = address_to_script_bytes(to_address);
  if (!fee) {
    auto probe = PartialTransaction::from_io(inputs, {std::make_shared<PartialTxOutput>(script, total)});
    fee = config.estimate_fee(static_cast<std::int64_t>(probe.estimated_size()));
  }
  const std::int64_t dust = dust_threshold(network.relay_fee());
  if (total - *fee < 0)
    throw VantorelError(fmt::format("Not enough funds on address.\nTotal: {} satoshis\nFee: {}", total, *fee));
  if (total - *fee < dust)
    throw VantorelError(
        fmt::format("Not enough funds on address.\nTotal: {} satoshis\nFee: {}\nDust Threshold: {}", total, *fee, dust));
  if (!locktime) locktime = get_locktime_for_new_transaction(&network);
  auto tx = PartialTransaction::from_io(std::move(inputs), {std::make_shared<PartialTxOutput>(script, total - *fee)},
                                        locktime, tx_version);
  tx.set_rbf(config.get_bool("use_rbf", true));
  tx.sign(keypairs);
  return tx;
}

}  // namespace

asio::awaitable<PartialTransaction> sweep(std::vector<std::string> privkeys, std::shared_ptr<WalletNetwork> network,
                                          SimpleConfig& config, std::string to_address, std::optional<std::int64_t> fee,
                                          int imax, std::optional<std::uint32_t> locktime,
                                          std::optional<std::int32_t> tx_version) {
  auto prepared = co_await sweep_preparations(std::move(privkeys), network, imax);
  co_return build_sweep_tx(std::move(prepared.first), prepared.second, *network, config, to_address, fee, locktime,
                           tx_version);
}

}  // namespace vantorel
