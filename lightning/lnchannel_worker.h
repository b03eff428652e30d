// What a channel and the chain watchers ask of the node worker that owns
// them: the node key, preimages, payment records and outcomes, saving the
// wallet, the channel table, force closing, and the wallet's own address
// book and future transactions.  The wallet's Lightning node and the
// channel-backup worker implement it; tests implement small fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/transaction.h"
#include "core/util.h"

namespace vantorel {
class SimpleConfig;
}

namespace vantorel::ln {

class AbstractChannel;
class Channel;
class OnionRoutingFailureMessage;

class LNChannelWorker {
 public:
  virtual ~LNChannelWorker() = default;

  // "<wallet's diagnostic name>", the prefix of the wallet watcher's name.
  virtual std::string diagnostic_name() const = 0;
  virtual const SimpleConfig& config() const = 0;

  // ---- The node key
  virtual Bytes node_pubkey() const = 0;  // 33 bytes
  // 64-byte compact signature of a 32-byte hash with the node key.
  virtual Bytes sign_with_node_key(ByteSpan msg_hash) const = 0;

  // ---- Preimages and payments
  virtual std::optional<Bytes> get_preimage(ByteSpan payment_hash) const = 0;
  virtual void save_preimage(ByteSpan payment_hash, ByteSpan preimage) = 0;
  // The status (PR_* of wallet/invoices.h) of our payment record for a
  // hash; no value when there is no record (an HTLC we only forwarded).
  virtual std::optional<int> get_payment_status(ByteSpan payment_hash) const = 0;
  virtual void payment_sent(Channel& chan, ByteSpan payment_hash) = 0;
  virtual void payment_received(Channel& chan, ByteSpan payment_hash) = 0;
  // error_bytes: the raw error onion; failure_message: a failure we made
  // or were given unencrypted.  Both absent: failed without a reason.
  virtual void payment_failed(Channel& chan, ByteSpan payment_hash, const std::optional<Bytes>& error_bytes,
                              const std::shared_ptr<const OnionRoutingFailureMessage>& failure_message) = 0;

  // ---- Channels
  // The state changed: the wallet node saves the wallet and fires
  // "channel"; the backup worker fires "channel".
  virtual void channel_state_changed(AbstractChannel& chan) = 0;
  // Removes a channel that will never open.  False when this worker keeps
  // its channels (the backup worker).
  virtual bool remove_channel(ByteSpan channel_id) = 0;
  // The channel whose funding outpoint is "<txid>:<index>", or null.
  virtual std::shared_ptr<AbstractChannel> channel_by_txo(const std::string& outpoint) const = 0;
  // The chain watcher has told the channel its on-chain state.
  virtual void on_channel_update(AbstractChannel& chan) = 0;
  // Writes the wallet file (when the wallet database changed).
  virtual void save_db() = 0;
  // Broadcasts our latest commitment of the channel (asynchronously).
  virtual void schedule_force_close(ByteSpan channel_id) = 0;

  // ---- On chain
  // A transaction the chain watcher has stored, or null.
  virtual std::shared_ptr<Transaction> get_watched_transaction(const std::string& txid) const = 0;
  // The wallet's bookkeeping of its own coins: the txid that spends the
  // outpoint in the wallet, and a transaction's mined state there.
  virtual std::optional<std::string> wallet_spender_of(const std::string& outpoint) const = 0;
  virtual TxMinedInfo wallet_tx_height(const std::string& txid) const = 0;
  virtual bool is_wallet_address(const std::string& address) const = 0;
  virtual void set_wallet_label(const std::string& txid, const std::string& label) = 0;
  // Stores a transaction that becomes broadcastable after that many blocks;
  // false when the wallet refuses it.
  virtual bool add_future_tx(const Transaction& tx, int num_blocks) = 0;
  // Forgets a transaction the wallet holds only locally or as a future one
  // (one that can no longer be mined: another spends its input); a
  // transaction known from the chain or the mempool stays.
  virtual void remove_wallet_tx(const std::string& txid) = 0;
  // Fires "wallet_updated" with the wallet.
  virtual void wallet_updated() = 0;
};

}  // namespace vantorel::ln
