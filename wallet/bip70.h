// BIP70 payment requests: fetching, parsing and verifying what a merchant
// sends, paying it with its acknowledgement, and building (and signing) the
// wallet's own requests.  The messages are the published protocol-buffer
// messages (wallet/paymentrequest.proto).
//
// Everything a merchant chooses (HTTP error bodies, acknowledgement memos)
// goes only to the log, marked "[DO NOT TRUST THIS MESSAGE]" and cut to
// 400 characters.  Request bodies and request files are read up to
// kMaxPaymentRequestSize bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"

#include "core/exceptions.h"
#include "core/json.h"
#include "core/psbt.h"
#include "core/util.h"

namespace vantorel {

class OnchainInvoice;  // wallet/invoices.h
class SimpleConfig;    // core/simple_config.h
class X509;            // wallet/x509.h

// HTTP media types of the payment protocol.
inline constexpr const char* BIP70_REQUEST_MIME = "application/litecoin-paymentrequest";
inline constexpr const char* BIP70_PAYMENT_MIME = "application/litecoin-payment";
inline constexpr const char* BIP70_PAYMENTACK_MIME = "application/litecoin-paymentack";

// The largest request, request file or acknowledgement read from outside.
inline constexpr std::size_t kMaxPaymentRequestSize = 1024 * 1024;
// The most characters of a merchant's text that reach the log.
inline constexpr std::size_t kMaxMerchantTextLog = 400;

// What verify() needs of the contact book: the record of an alias,
// {"address", "name", "type", "validated"}, or an exception when the alias
// cannot be resolved.  A `Contacts` adapts as
//   [&contacts](const std::string& k) { return contacts.resolve(k); }
using AliasResolver = std::function<json(const std::string& alias)>;

// The wallet's view of one received request.
class PaymentRequest {
 public:
  // Parses `data` unless an error is already given (no data: an empty
  // request, which fails verification).
  explicit PaymentRequest(std::optional<Bytes> data = std::nullopt,
                          std::optional<std::string> error = std::nullopt);
  ~PaymentRequest();
  PaymentRequest(const PaymentRequest&);
  PaymentRequest& operator=(const PaymentRequest&);

  const std::optional<Bytes>& raw() const { return raw_; }
  // The error text, or after a successful check of a signed request its
  // verification status ("Signed by Trusted CA: ...", "Verified with DNSSEC").
  const std::optional<std::string>& error() const { return error_; }

  std::int64_t get_time() const;
  std::int64_t get_expiration_date() const;
  std::int64_t get_amount() const;
  std::string get_address() const;
  std::string get_requestor() const;
  std::string get_verify_status() const;
  std::string get_memo() const;
  std::string get_id() const;
  std::vector<std::shared_ptr<PartialTxOutput>> get_outputs() const;
  // The details' payment URL ("" when none).
  const std::string& payment_url() const { return payment_url_; }

  // True when the request is unsigned or its signature checks out (X.509
  // chain against the trusted CA bundle, or an alias validated by DNSSEC);
  // false with error() set otherwise.  A request that verified once keeps
  // verifying.
  bool verify(const AliasResolver& contacts);
  // No value before parsing; else whether `expires` is set and in the past.
  std::optional<bool> has_expired() const;

  // Sends the Payment (the raw transaction, a refund output to
  // `refund_addr`) to the payment URL and reads the PaymentACK: (true, the
  // acknowledgement's memo) or (false, a text for the user).  `proxy`: the
  // network's proxy map, or null for direct connections.
  Awaitable<std::pair<bool, std::string>> send_payment_and_receive_paymentack(
      Bytes raw_tx, std::string refund_addr, json proxy) const;
  Awaitable<std::pair<bool, std::string>> send_payment_and_receive_paymentack(
      Bytes raw_tx, std::string refund_addr) const;

 private:
  struct Parsed;
  void parse();
  bool verify_x509(const Parsed& p);
  bool verify_dnssec(const Parsed& p, const AliasResolver& contacts);

  std::optional<Bytes> raw_;
  std::optional<std::string> error_;
  std::string id_;
  std::string memo_;
  std::string payment_url_;
  std::optional<std::string> requestor_;
  std::vector<std::shared_ptr<PartialTxOutput>> outputs_;
  std::shared_ptr<const Parsed> parsed_;
  bool verified_ = false;
};

// Fetches the request at `url` ("http", "https" or "file"); never raises
// for a failed fetch: the request then carries the error.  `proxy`: the
// network's proxy map, or null.
Awaitable<PaymentRequest> get_payment_request(std::string url, json proxy);
Awaitable<PaymentRequest> get_payment_request(std::string url);

// The unsigned request (serialised) of an on-chain receive request.
Bytes make_unsigned_request(const OnchainInvoice& request);
// Signs a serialised request with the key of an alias address (WIF):
// PKI type "dnssec+ltc", PKI data the alias.  Returns the signed request,
// serialised.
Bytes sign_request_with_alias(ByteSpan request, const std::string& alias, const std::string& alias_privkey);
// Signs a serialised request with the RSA key of the PEM file `key_path`
// (PKCS#1 v1.5 over SHA-256), PKI type "x509+sha256" with the certificates
// of the PEM file `cert_path` (leaf first).  Returns it serialised.
Bytes sign_request_with_x509(ByteSpan request, const std::string& key_path, const std::string& cert_path);
// The unsigned request, signed with X.509 when both `ssl_keyfile` and
// `ssl_certfile` are set.
Bytes make_request(const SimpleConfig& config, const OnchainInvoice& request);
// A request rebuilt from the fields of a parsed BIP21 URI ("address",
// "amount", "time", "exp", "message"), with its alias signature when the
// URI carries "name" and "sig" (hex).  Serialised.
Bytes serialize_request(const json& uri);

// Checks a certificate chain (DER, leaf first) against the trusted CA
// bundle; returns (leaf, last certificate of the chain as supplied).
// Raises VantorelError (or CertificateError for a leaf out of its validity)
// with the text shown to the user.
std::pair<X509, X509> verify_cert_chain(const std::vector<Bytes>& chain);
// Checks the configured TLS key (`ssl_keyfile`) and certificate chain
// (`ssl_certfile`) and returns the leaf's common name without a leading
// "*.".  Raises for a bad chain or a key that is not the leaf's.
std::string check_ssl_config(const SimpleConfig& config);

// The CA bundle (PEM) that request chains are checked against and that
// merchant HTTPS connections trust; the platform's bundle unless set
// (tests; an empty path restores it).  Setting it drops the cached trust
// list.
void set_payment_request_ca_file(std::string path);
std::string payment_request_ca_file();

// Registers the payment-request obtainer of payment URIs
// (core/payment_uri.h): a URI with "name" and "sig" is rebuilt by
// serialize_request, one with "r" fetched by get_payment_request through
// the proxy that `proxy_of_network` returns (null: direct).  The callback
// receives a PaymentRequest (not yet verified).
void register_payment_request_obtainer(std::function<json()> proxy_of_network = nullptr);

}  // namespace vantorel
