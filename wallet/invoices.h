// Invoices (payments the user is asked to make) and payment requests
// (payments the user asks for): the stored records, their status codes and
// texts, and expiry.  The wallet keeps them in its "invoices" and
// "payment_requests" tables; the paid detection, import, export and the
// exported maps live with the wallet (wallet_invoices.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/psbt.h"
#include "wallet/json_db.h"

namespace vantorel {

class PaymentRequest;  // wallet/bip70.h

inline constexpr int PR_TYPE_ONCHAIN = 0;
inline constexpr int PR_TYPE_LN = 2;

inline constexpr int PR_UNPAID = 0;
inline constexpr int PR_EXPIRED = 1;
inline constexpr int PR_UNKNOWN = 2;
inline constexpr int PR_PAID = 3;
inline constexpr int PR_INFLIGHT = 4;
inline constexpr int PR_FAILED = 5;
inline constexpr int PR_ROUTING = 6;
// An on-chain request whose payment has arrived but is not yet confirmed
// (not every counted output is mined and proved by its Merkle branch).
inline constexpr int PR_UNCONFIRMED = 7;

struct PrColor {
  double red, green, blue, alpha;
};

// The translated text of a status ("Unpaid", ...); an unknown code gives
// "Unknown".
std::string pr_tooltip(int status);
PrColor pr_color(int status);

// Expiry choices in seconds with their texts, in order: 0 "Never",
// 600 "10 minutes", 3600 "1 hour", 86400 "1 day", 604800 "1 week".
const std::vector<std::pair<std::int64_t, std::string>>& pr_expiration_values();
inline constexpr std::int64_t PR_DEFAULT_EXPIRATION_WHEN_CREATING = 86400;
// A Lightning expiry that counts as none (100 years of 365 days).
inline constexpr std::int64_t LN_EXPIRY_NEVER = 3153600000;

// A record that cannot be built (a bad field, an undecodable invoice) is
// refused with InvoiceError (core/exceptions.h).

// The clock of creation times and expiry (whole seconds since the epoch).
// Tests install a fixed one; an empty function restores the system clock.
using InvoiceClock = std::function<std::int64_t()>;
void set_invoice_clock(InvoiceClock clock);
std::int64_t invoice_clock_now();

// An amount of an on-chain invoice: base units, or "!" (spend max).
using InvoiceAmount = TxOutputValue;

class Invoice : public StoredObject {
 public:
  virtual int type() const = 0;
  virtual std::string message() const = 0;
  // Seconds of validity; 0 = none.
  virtual std::int64_t exp() const = 0;
  // Creation time, seconds since the epoch.
  virtual std::int64_t time() const = 0;
  bool is_lightning() const { return type() == PR_TYPE_LN; }

  // The table key: the on-chain id, or the Lightning payment hash hex.
  virtual std::string key() const = 0;

  // The status text; an unpaid record with an expiry gives "Expires " and
  // the age of its expiry moment.
  std::string get_status_str(int status) const;

  // An `LNInvoice` when "type" is 2, else an `OnchainInvoice`.
  // InvoiceError for a record that cannot be built.
  static std::shared_ptr<Invoice> from_json(const json& map);
};

// The expiry rule over a status: an unpaid Lightning record whose `exp` is
// 0, and an unpaid record with `exp` above 0 whose `time` + `exp` lies
// before `now`, are expired; every other status stands (a paid record
// stays paid whatever its expiry).
int check_expired_status(const Invoice& record, int status, std::int64_t now);

class OnchainInvoice : public Invoice {
 public:
  struct Fields {
    std::string message;
    std::optional<InvoiceAmount> amount_sat;
    std::int64_t exp = 0;
    std::int64_t time = 0;
    std::string id;
    std::vector<std::shared_ptr<PartialTxOutput>> outputs;
    std::optional<std::string> bip70;      // hex of the raw request
    std::optional<std::string> requestor;
    std::int64_t height = 0;
  };
  explicit OnchainInvoice(Fields fields);
  // From the stored map (legacy output triples converted); InvoiceError
  // for a non-integer "exp", "time" or "height".
  static std::shared_ptr<OnchainInvoice> from_stored(const json& map);
  static std::shared_ptr<OnchainInvoice> from_bip70_payreq(const PaymentRequest& pr, std::int64_t height);

  int type() const override { return PR_TYPE_ONCHAIN; }
  std::string message() const override;
  std::int64_t exp() const override;
  std::int64_t time() const override;
  std::string key() const override { return id(); }

  std::optional<InvoiceAmount> amount_sat() const;
  std::string id() const;
  std::vector<std::shared_ptr<PartialTxOutput>> outputs() const;
  std::optional<std::string> bip70() const;
  std::optional<std::string> requestor() const;
  std::int64_t height() const;
  // The first output's address ("" when its script is not an address).
  std::string get_address() const;
  // amount_sat, 0 when none ("!" stays "!").
  InvoiceAmount get_amount_sat() const;

  // For a signed request and a made-unique id.
  void set_bip70(std::optional<std::string> hex);
  void set_id(std::string id);

  json to_json() const override;
  std::shared_ptr<StoredValueBase> clone() const override;

 protected:
  json all_fields() const override;

 private:
  mutable std::mutex mutex_;
  Fields f_;
  // The first output's address, kept with the script and the network it
  // was made for: making it is a full encode, and the status of a request
  // asks for it on every tick of the list.
  mutable Bytes address_script_;
  mutable const AbstractNet* address_net_ = nullptr;
  mutable std::string address_;
};

// Lightning invoices cannot be decoded in this build yet: a new record
// cannot be made from a text (InvoiceError), while a stored record is kept
// exactly as it was stored and lists what its stored fields say.
// Decodes a BOLT-11 text into {"rhash", "message", "time", "exp",
// "amount_msat" (null for any amount)}; raises for a text that does not
// decode.  The Lightning subsystem installs it at start; without one,
// Lightning invoice texts cannot be read.
using LightningInvoiceDecoder = std::function<json(const std::string& invoice)>;
void set_lightning_invoice_decoder(LightningInvoiceDecoder decoder);

class LNInvoice : public Invoice {
 public:
  // The BOLT-11 text and the amount the user chose for an invoice without
  // one.  InvoiceError for a text that does not decode.
  LNInvoice(std::string invoice, std::optional<std::int64_t> amount_msat);
  // Kind 2 with the invoice's own amount.
  static std::shared_ptr<LNInvoice> from_bech32(const std::string& invoice);
  // A stored record ({"type": 2, "invoice", "amount_msat"}), kept as it is
  // and written back unchanged.  InvoiceError when "invoice" is not a text
  // or "amount_msat" is neither an integer nor null.
  static std::shared_ptr<LNInvoice> from_stored(const json& map);
  // The payment hash a stored record is filed under, for as long as the
  // invoice itself cannot be decoded (the first key bound stays).
  void bind_key(const std::string& key);

  int type() const override { return PR_TYPE_LN; }
  std::string message() const override;
  std::int64_t exp() const override;
  std::int64_t time() const override;
  std::string key() const override { return rhash(); }

  const std::string& invoice() const { return invoice_; }
  std::optional<std::int64_t> stored_amount_msat() const { return amount_msat_; }
  std::string rhash() const;
  // The invoice's own amount, else the stored one.
  std::optional<std::int64_t> get_amount_msat() const;
  // get_amount_msat() / 1000 as a decimal, or none.
  std::optional<Decimal> get_amount_sat() const;
  json to_debug_json() const;

  json to_json() const override;

 protected:
  json all_fields() const override;

 private:
  struct StoredTag {};
  LNInvoice(StoredTag, json stored);

  std::string invoice_;
  std::optional<std::int64_t> amount_msat_;
  // The decoded fields (until Lightning invoices can be decoded, what the
  // stored record says).
  json decoded_;
  // The record as it was stored.
  json stored_;
  mutable std::mutex key_mutex_;
  std::string bound_key_;
};

// Registers the converters of the "invoices" and "payment_requests"
// tables (idempotent; call before wallets load).
void register_invoice_converters();

}  // namespace vantorel
