// What a wallet asks of the services around it: the network and its wallet
// jobs (history synchroniser, SPV verifier), the header chain, the fiat-rate
// job and the Lightning workers.  Each is a small interface; the wallet works
// without any of them (offline, no fiat, no Lightning), and the subsystems
// that provide them implement these interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"
#include "core/decimal.h"
#include "core/json.h"
#include "wallet/invoices.h"

namespace vantorel {

class AddressSynchronizer;
class Abstract_Wallet;

// ---------------------------------------------------------------------------
// Header chain

// The local header chain as the reorganisation check sees it.
class HeaderChainView {
 public:
  virtual ~HeaderChainView() = default;
  // Block hash (display hex) of the header at `height`; none when the chain
  // has no header there.
  virtual std::optional<std::string> header_hash_at(int height) const = 0;
};

// ---------------------------------------------------------------------------
// Wallet jobs of the network

// A job the network runs for one wallet.  stop() runs on the event loop.
class WalletNetworkJob {
 public:
  virtual ~WalletNetworkJob() = default;
  virtual Awaitable<void> stop() = 0;
};

// The history synchroniser of one wallet.
class HistorySynchronizerBase : public WalletNetworkJob {
 public:
  // Subscribes to an address's status (any thread).
  virtual void add(const std::string& address) = 0;
  // (requests sent, requests answered).
  virtual std::pair<std::int64_t, std::int64_t> num_requests_sent_and_answered() const = 0;
};

// The SPV verifier of one wallet.
class SPVVerifierBase : public WalletNetworkJob {
 public:
  // Forgets the Merkle proof request or result for a transaction.
  virtual void remove_spv_proof_for_tx(const std::string& txid) = 0;
};

// ---------------------------------------------------------------------------
// The network

class WalletNetwork {
 public:
  virtual ~WalletNetwork() = default;

  virtual EventLoop& event_loop() = 0;
  // Height of the tip of the local header chain.
  virtual int get_local_height() const = 0;
  // Whether the network reports a connection to a server.
  virtual bool is_connected() const = 0;
  // Whether the chain tip is too old to be the real tip.
  virtual bool is_tip_stale() const = 0;
  // The server's relay fee (base units per kilobyte), when known.
  virtual std::optional<std::int64_t> relay_fee() const = 0;
  // Fires a network event (such as "status") for the front ends.
  virtual void notify(const std::string& event) = 0;
  // Asks the network to follow the Lightning gossip.
  virtual void start_gossip() {}

  // Wallet-server calls, on the event loop.  Errors are exceptions.
  // Raw transaction hex of a txid; times out after `timeout` seconds.
  virtual Awaitable<std::string> get_transaction(std::string txid, double timeout) = 0;
  // The server's unspent outputs of a script hash: a list of objects with
  // "tx_hash", "tx_pos", "height" and "value".
  virtual Awaitable<json> listunspent_for_scripthash(std::string scripthash) = 0;

  // The wallet jobs; null where this network runs none.
  virtual std::shared_ptr<HistorySynchronizerBase> make_synchronizer(AddressSynchronizer& adb) {
    (void)adb;
    return nullptr;
  }
  virtual std::shared_ptr<SPVVerifierBase> make_verifier(AddressSynchronizer& adb) {
    (void)adb;
    return nullptr;
  }
};

// ---------------------------------------------------------------------------
// Fiat rates

class FxRates {
 public:
  virtual ~FxRates() = default;
  virtual bool is_enabled() const = 0;
  // Whether historical rates are shown (the history option).
  virtual bool has_history() const = 0;
  virtual std::string get_currency() const = 0;
  // Rate (fiat per coin) at a time stamp, now when none; NaN when unknown.
  virtual Decimal timestamp_rate(std::optional<std::int64_t> timestamp) const = 0;
  // A fiat amount in the currency's precision, with or without thousands
  // separators.
  virtual std::string ccy_amount_str(const Decimal& amount, bool commas) const = 0;
};

// A price function: time stamp -> rate (NaN when unknown).
using PriceFunction = std::function<Decimal(std::optional<std::int64_t> timestamp)>;

// ---------------------------------------------------------------------------
// Lightning

// The Lightning worker of a wallet as the wallet core sees it.
class LightningWorkerBase {
 public:
  virtual ~LightningWorkerBase() = default;
  virtual void start_network(WalletNetwork& network) = 0;
  // Stops the worker (blocks until it has stopped; never on the event loop).
  virtual void stop() = 0;
  virtual bool has_channels() const = 0;
  // Funding txids of the worker's channels.
  virtual std::vector<std::string> channel_funding_txids() const = 0;
  // On-chain items the worker knows about (channel openings and closings,
  // swaps): txid -> {"group_id", "label", "type", "amount_msat", ...}.
  virtual json get_onchain_history() const = 0;
  // Lightning payments: key -> {"payment_hash", "amount_msat", "timestamp",
  // "txid" (optional), "label", ...}.
  virtual json get_lightning_history() const = 0;
  // One backup record per channel: channel id hex -> record.
  virtual std::map<std::string, json> create_channel_backups() const = 0;
  // Our side of the channels that are not closed, in thousandths of a base
  // unit.
  virtual std::int64_t balance_msat() const { return 0; }

  // Invoices and requests (status codes of wallet/invoices.h).  A worker
  // that does not know a payment answers PR_UNKNOWN.
  // The status of a Lightning invoice the wallet is to pay.
  virtual int get_invoice_status(const LNInvoice& invoice) const {
    (void)invoice;
    return PR_UNKNOWN;
  }
  // The status of the payment the wallet receives for a payment hash (hex).
  virtual int get_payment_status(const std::string& payment_hash) const {
    (void)payment_hash;
    return PR_UNKNOWN;
  }
  virtual bool can_pay_invoice(const LNInvoice& invoice) const {
    (void)invoice;
    return false;
  }
  virtual bool can_receive_invoice(const LNInvoice& invoice) const {
    (void)invoice;
    return false;
  }
  // Forgets the payment (sent or received) with this payment hash (hex).
  virtual void delete_payment(const std::string& payment_hash) { (void)payment_hash; }
  // On the event loop: creates a Lightning invoice for `amount_sat` with
  // the description `message` and `expiry` seconds, adds it to the wallet
  // as a payment request and returns its key, the payment hash in hex.
  // The default raises VantorelError "Lightning is not enabled".
  virtual Awaitable<std::string> _add_request_coro(std::int64_t amount_sat, std::string message,
                                                   std::int64_t expiry);
};

// The channel-backup worker of a wallet.
class ChannelBackupsBase {
 public:
  virtual ~ChannelBackupsBase() = default;
  virtual void start_network(WalletNetwork& network) = 0;
  virtual void stop() = 0;
};

// Factories the Lightning subsystem installs.  Until it does, wallets have
// no Lightning worker and no backup worker.
using LightningWorkerFactory =
    std::function<std::shared_ptr<LightningWorkerBase>(Abstract_Wallet& wallet, const std::string& xprv)>;
using ChannelBackupsFactory = std::function<std::shared_ptr<ChannelBackupsBase>(Abstract_Wallet& wallet)>;
void set_lightning_worker_factory(LightningWorkerFactory factory);
void set_channel_backups_factory(ChannelBackupsFactory factory);
LightningWorkerFactory lightning_worker_factory();
ChannelBackupsFactory channel_backups_factory();

}  // namespace vantorel
