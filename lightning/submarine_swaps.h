// Submarine swaps with an outside swap service over HTTP (JSON bodies).
//
// A normal swap sends coins on chain to a hash-time-locked lockup script and
// receives the value, less the service's fees, over Lightning; a reverse
// swap pays over Lightning and receives coins on chain.  Before any money
// moves, the service's lockup script is checked against a fixed template
// and against our own keys, hash, amounts and locktime.  Each swap is kept
// in the wallet file under "submarine_swaps" (keyed by the payment hash in
// hex); the lockup address is followed through the wallet node's chain
// watcher, which claims (reverse swaps) or refunds (normal swaps after the
// locktime) the lockup output.
//
// A reverse-swap claim reveals the preimage, which lets the service settle
// our Lightning payment: the lockup is claimed only once it has one
// confirmation, so that the service cannot double-spend an unconfirmed
// lockup after being paid.  A claim still unmined as the locktime nears is
// replaced at a higher fee.
//
// The service's URL is the setting `swapserver_url`; it has no default on
// mainnet and testnet (swaps are off there until it is set) and a loopback
// default on regtest and simnet.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"
#include "core/callback_mgr.h"
#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/psbt.h"
#include "lightning/lnaddr.h"
#include "lightning/lnutil.h"
#include "wallet/json_db.h"

namespace vantorel {
class Abstract_Wallet;
class SimpleConfig;
}  // namespace vantorel

namespace vantorel::ln {

class LNWallet;
class LNWatcher;
class WatcherNetwork;

inline constexpr const char* SWAP_PAIR_ID = "LTC/LTC";
// Estimated virtual size of a claim or refund transaction.
inline constexpr std::int64_t SWAP_CLAIM_TX_SIZE = 136;
// A normal swap's locktime must be less than this many blocks ahead.
inline constexpr int SWAP_MAX_LOCKTIME_DELTA = 576;
// A reverse swap's locktime must be more than this many blocks ahead.
inline constexpr int SWAP_MIN_LOCKTIME_DELTA = 60;
// From this many blocks before a reverse swap's locktime an unconfirmed
// claim is replaced at SWAP_URGENT_FEE_FACTOR times the claim fee.
inline constexpr int SWAP_CLAIM_URGENT_BLOCKS = 10;
inline constexpr std::int64_t SWAP_URGENT_FEE_FACTOR = 2;
// Time limit of one request to the service (seconds).
inline constexpr double SWAP_HTTP_TIMEOUT = 30;
// Attempts of the Lightning payments of a reverse swap.
inline constexpr int SWAP_PAYMENT_ATTEMPTS = 10;
// Expiry of a normal swap's invoice (seconds).
inline constexpr std::int64_t SWAP_INVOICE_EXPIRY = 86400;
// The largest HTLC, in sat.
inline constexpr std::int64_t SWAP_MAX_HTLC_SAT = 4294967;
// The default service on regtest and simnet.
inline constexpr const char* SWAPSERVER_URL_LOCAL = "http://127.0.0.1:9001";

// A reply of the service that fails a check (the texts say which).
VANTOREL_DEFINE_ERROR(SwapCheckFailed, VantorelError)
// Swaps are off: no service is configured for this network.
VANTOREL_DEFINE_FIXED_ERROR(SwapsDisabled, VantorelError,
                            "Submarine swaps are not available on this network: the setting swapserver_url is not set")

// The service's base URL: the setting `swapserver_url`, else the loopback
// default on regtest and simnet; SwapsDisabled on mainnet and testnet.
std::string swapserver_url(const SimpleConfig& config);

// ---------------------------------------------------------------------------
// The stored swap

class SwapData : public StoredObject {
 public:
  struct Fields {
    bool is_reverse = false;
    std::int64_t locktime = 0;
    std::int64_t onchain_amount = 0;    // sat
    std::int64_t lightning_amount = 0;  // sat
    Bytes redeem_script;
    Bytes preimage;  // 32 bytes
    std::optional<Bytes> prepay_hash;
    Bytes privkey;  // 32 bytes
    std::string lockup_address;
    std::optional<std::string> funding_txid;
    std::optional<std::string> spending_txid;
    bool is_redeemed = false;
  };
  explicit SwapData(Fields f);
  static std::shared_ptr<SwapData> from_json(const json& map);
  std::shared_ptr<StoredValueBase> clone() const override;
  Fields fields() const;
  // SHA-256 of the preimage.
  Bytes payment_hash() const;

#define VANTOREL_SWAP_FIELD(Type, name)                      \
 public:                                                     \
  Type name() const {                                        \
    std::lock_guard<std::mutex> guard_(record_lock_.mutex);  \
    return f_.name;                                          \
  }                                                          \
  void set_##name(Type value) {                              \
    {                                                        \
      std::lock_guard<std::mutex> guard_(record_lock_.mutex); \
      f_.name = std::move(value);                            \
    }                                                        \
    touch();                                                 \
  }
  VANTOREL_SWAP_FIELD(bool, is_reverse)
  VANTOREL_SWAP_FIELD(std::int64_t, locktime)
  VANTOREL_SWAP_FIELD(std::int64_t, onchain_amount)
  VANTOREL_SWAP_FIELD(std::int64_t, lightning_amount)
  VANTOREL_SWAP_FIELD(Bytes, redeem_script)
  VANTOREL_SWAP_FIELD(Bytes, preimage)
  VANTOREL_SWAP_FIELD(std::optional<Bytes>, prepay_hash)
  VANTOREL_SWAP_FIELD(Bytes, privkey)
  VANTOREL_SWAP_FIELD(std::string, lockup_address)
  VANTOREL_SWAP_FIELD(std::optional<std::string>, funding_txid)
  VANTOREL_SWAP_FIELD(std::optional<std::string>, spending_txid)
  VANTOREL_SWAP_FIELD(bool, is_redeemed)
#undef VANTOREL_SWAP_FIELD

 protected:
  json all_fields() const override;

 private:
  Fields f_;
  mutable detail::RecordLock record_lock_;
};

// Registers the converter of "submarine_swaps" (idempotent; before wallets
// load).
void register_swap_stored_converters();

// ---------------------------------------------------------------------------
// The service's figures and the checks of its replies

struct SwapFees {
  Decimal percentage;            // of the amount
  std::int64_t normal_fee = 0;   // sat, miner fee of a normal swap
  std::int64_t lockup_fee = 0;   // sat, lockup fee of a reverse swap
  std::int64_t min_amount = 0;   // sat
  std::int64_t max_amount = 0;   // sat
};
// The figures of a /getpairs reply body (already decoded).  ValueError for
// a reply without them or with figures out of range.
SwapFees parse_pairs_reply(const json& reply);

// The elements of a lockup script that matches its template.
struct LockupScript {
  Bytes preimage_hash160;  // 20 bytes
  Bytes our_pubkey;        // normal: refund key; reverse: claim key
  Bytes their_pubkey;      // normal: claim key; reverse: refund key
  // -1 when the push is no locktime OP_CHECKLOCKTIMEVERIFY would pass on
  // (negative, over 5 bytes) or not minimally encoded.
  std::int64_t locktime = 0;
};
// The script read against the normal or reverse template; no value when
// it does not match.
std::optional<LockupScript> parse_lockup_script(ByteSpan script, bool is_reverse);
// The templates, built (tests, and a fake service's replies).
Bytes make_normal_lockup_script(ByteSpan preimage_hash160, ByteSpan claim_pubkey, std::int64_t locktime,
                                ByteSpan refund_pubkey);
Bytes make_reverse_lockup_script(ByteSpan preimage_hash160, ByteSpan claim_pubkey, std::int64_t locktime,
                                 ByteSpan refund_pubkey);

// A checked /createswap reply of a normal swap.
struct NormalSwapOffer {
  std::string id;
  std::string address;
  Bytes redeem_script;
  std::int64_t expected_amount = 0;  // sat
  std::int64_t locktime = 0;
  bool accept_zero_conf = false;
};
// Every check of a normal swap's reply; SwapCheckFailed "fswap check
// failed: ..." for each failure, ValueError/TypeError for a malformed
// reply.
NormalSwapOffer check_normal_swap_reply(const json& reply, ByteSpan preimage, ByteSpan our_pubkey,
                                        std::int64_t onchain_estimate_sat, std::int64_t local_height);

struct ReverseSwapOffer {
  std::string id;
  std::string address;
  Bytes redeem_script;
  std::string invoice;
  std::optional<std::string> miner_fee_invoice;
  std::optional<Bytes> prepay_hash;
  std::int64_t onchain_amount = 0;  // sat
  std::int64_t locktime = 0;
};
// Decodes and checks an invoice we are to pay (the Lightning worker's
// checks).
using InvoiceChecker = std::function<LnAddr(const std::string& invoice)>;
// Every check of a reverse swap's reply ("rswap check failed: ...").
ReverseSwapOffer check_reverse_swap_reply(const json& reply, ByteSpan preimage, ByteSpan our_pubkey,
                                          std::int64_t lightning_amount_sat, std::int64_t expected_onchain_sat,
                                          std::int64_t local_height, const InvoiceChecker& check_invoice);

// The claim (preimage given) or refund (empty preimage) of a lockup
// output: one input spending `txin`'s outpoint (value from it), one output
// of `amount_sat` to `address`, version 2 with `locktime`, replaceable.
// A native segwit lockup address is spent as P2WSH, another as P2WSH in
// P2SH.
PartialTransaction create_claim_tx(const PartialTxInput& txin, ByteSpan witness_script, ByteSpan preimage,
                                   ByteSpan privkey, const std::string& address, std::int64_t amount_sat,
                                   std::uint32_t locktime, const std::string& lockup_address);

// ---------------------------------------------------------------------------
// What the swaps ask of the Lightning node (the wallet's LNWallet; tests
// put another in its place).

class SwapLightning {
 public:
  virtual ~SwapLightning() = default;
  // A new invoice of ours: (record, text).
  virtual std::pair<LnAddr, std::string> create_invoice(std::int64_t amount_sat, const std::string& message,
                                                        std::int64_t expiry) = 0;
  virtual std::optional<Bytes> get_preimage(ByteSpan payment_hash) const = 0;
  virtual LnAddr _check_invoice(const std::string& invoice) const = 0;
  // (success, attempt log).
  virtual Awaitable<std::pair<bool, std::vector<PaymentAttemptLog>>> _pay(std::string invoice, int attempts) = 0;
};

// ---------------------------------------------------------------------------
// The swap manager

class SwapManager : public Logger, public std::enable_shared_from_this<SwapManager> {
 public:
  // The swaps of the wallet file.
  SwapManager(Abstract_Wallet& wallet, LNWallet& lnworker);
  SwapManager(Abstract_Wallet& wallet, std::shared_ptr<SwapLightning> lightning);
  ~SwapManager() override;

  // Follows the lockup address of every swap not yet redeemed through the
  // watcher.  The manager must be owned by a std::shared_ptr.
  void start_network(std::shared_ptr<WatcherNetwork> network, std::shared_ptr<LNWatcher> lnwatcher);
  // Stops following (idempotent).
  void stop();

  // ---- The service
  // Fetches the service's fees and limits.
  Awaitable<void> get_pairs();
  SwapFees fees() const;
  void set_fees(const SwapFees& fees);  // tests, dry runs of earlier figures

  // ---- Amounts (sat)
  std::int64_t get_claim_fee() const;
  std::int64_t get_max_amount() const;
  bool check_invoice_amount(std::int64_t x) const;
  std::optional<std::int64_t> get_recv_amount(std::optional<std::int64_t> send_amount, bool is_reverse) const;
  std::optional<std::int64_t> get_send_amount(std::optional<std::int64_t> recv_amount, bool is_reverse) const;

  // ---- Swaps
  // Sends `expected_onchain_amount` (sat) on chain for `lightning_amount`
  // (sat) over Lightning; `tx`: a transaction prepared with a placeholder
  // output (ln_dummy_address) of the estimated amount.  The funding txid.
  Awaitable<std::string> normal_swap(std::int64_t lightning_amount, std::int64_t expected_onchain_amount,
                                     std::optional<std::string> password,
                                     std::optional<PartialTransaction> tx = std::nullopt);
  // Pays `lightning_amount` (sat) for at least `expected_onchain_amount`
  // on chain: whether the main invoice was paid.
  Awaitable<bool> reverse_swap(std::int64_t lightning_amount, std::int64_t expected_onchain_amount);

  // The swap of a payment hash or miner-fee payment hash.
  std::shared_ptr<SwapData> get_swap(ByteSpan payment_hash) const;
  std::map<std::string, std::shared_ptr<SwapData>> swaps() const;
  // Miner-fee payment hash (hex) -> main payment hash (hex).
  std::map<std::string, std::string> prepayments() const;
  bool is_watching(const std::string& lockup_address) const;

  // One pass over a swap's lockup outputs: claim, refund or stop watching.
  Awaitable<void> _claim_swap(std::shared_ptr<SwapData> swap);

  // Tests: another service URL, another source of private keys and
  // preimages (32 bytes each).
  void set_base_url(std::string url);
  void set_random_source(std::function<Bytes()> random32);

 private:
  Awaitable<json> send_request(std::string method, std::string path, std::optional<json> body);
  void add_lnwatcher_callback(const std::shared_ptr<SwapData>& swap);
  void remove_callback(const std::string& lockup_address);
  Awaitable<void> on_event(std::string event, EventArgs args);
  std::int64_t local_height() const;
  Bytes random32() const;
  void store_swap(const std::string& key, std::shared_ptr<SwapData> swap);
  Awaitable<void> pay_prepayment(std::string invoice);

  Abstract_Wallet* wallet_;
  std::shared_ptr<SwapLightning> lightning_;
  mutable std::mutex mutex_;  // everything below
  SwapFees fees_;
  std::map<std::string, std::shared_ptr<SwapData>> swaps_;
  std::map<std::string, std::string> prepayments_;
  std::map<std::string, std::string> watched_;  // lockup address -> payment hash hex
  std::optional<std::string> base_url_;
  std::function<Bytes()> random_;
  std::shared_ptr<WatcherNetwork> network_;
  std::shared_ptr<LNWatcher> lnwatcher_;
  CallbackHandle event_handle_;
};

}  // namespace vantorel::ln
