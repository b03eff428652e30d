/*
 * Implements the payer's and the merchant's side of BIP 70 payment requests. A URL or a wallet URI
 * becomes raw bytes, the PaymentRequest constructor parses them into outputs, memo and payment
 * URL, verify() checks the signature, and send_payment_and_receive_paymentack() posts the
 * transaction. A failed fetch or parse is kept in error_, after which verify() returns false. The
 * building functions serialize an unsigned request first and sign it afterwards, blanking the
 * signature field just as the verifying functions do. Certificate checks share one set of CA
 * tables, cached under g_ca_mutex until the bundle path is set again.
 */
#include "wallet/bip70.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/http_session.h"
#include "core/logging.h"
#include "core/payment_uri.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "paymentrequest.pb.h"
#include "wallet/invoices.h"
#include "wallet/pem.h"
#include "wallet/rsa.h"
#include "wallet/x509.h"

// OpenSSL's stack accessors cast to its own X509 type; kept outside our
// namespace, where X509 is the certificate parser.
namespace {
::X509* ossl_chain_at(STACK_OF(X509) * chain, int i) { return sk_X509_value(chain, i); }
}  // namespace

namespace vantorel {

namespace pb = vantorel::payments;

namespace {

NamedLogger& bip70_logger() { return get_logger("paymentrequest"); }

constexpr const char* kUntrustedMark = "[DO NOT TRUST THIS MESSAGE]";

// A merchant's text as it may be logged: UTF-8 with bad sequences replaced,
// control characters blanked (no forged log lines), at most 400 characters.
std::string merchant_text_for_log(std::string_view text) {
  std::string out;
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < kMaxMerchantTextLog) {
    std::optional<char32_t> cp = utf8_decode(text, pos);
    // A bad byte is skipped by one and logged as U+FFFD, so the loop always moves on. For example,
    // the bytes 'a', 0xFF, newline, 'b' come out as 'a', U+FFFD, a space and 'b'.
    if (!cp) {
      ++pos;
      cp = 0xFFFD;
    }
    if (*cp < 0x20 || *cp == 0x7f) cp = U' ';
    utf8_append(out, *cp);
    // Counts characters, not bytes: the result can be up to four times as many bytes as the limit,
    // since one UTF-8 character takes at most four.
    ++count;
  }
  return out;
}

void log_merchant_text(std::string_view what, std::string_view text) {
  bip70_logger().info(fmt::format("{} {} {}", what, kUntrustedMark, merchant_text_for_log(text)));
}

using PaymentResult = std::pair<bool, std::string>;

// Touches only A to Z, so the result does not depend on the locale; enough for comparing URL
// schemes.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string to_str(ByteSpan b) { return std::string(b.begin(), b.end()); }
Bytes to_bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Protobuf times are unsigned 64-bit. A plain cast would turn a value such as 2^63 into a negative
// time; here it becomes the largest int64 instead.
std::int64_t clamp_u64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// Drops one leading "*." so that a wildcard certificate shows as a plain name: "*.shop.example"
// gives "shop.example". A star anywhere else stays.
std::string strip_wildcard(std::string name) {
  if (name.rfind("*.", 0) == 0) name.erase(0, 2);
  return name;
}

// ---------------------------------------------------------------------------
// The trusted CA list: parsed once per bundle path, with an OpenSSL store of
// the same certificates.

struct X509Free {
  void operator()(::X509* x) const { ::X509_free(x); }
};
using OsslCert = std::unique_ptr<::X509, X509Free>;
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the stack together with every certificate in it, so each element must carry a reference of
// its own; see the X509_up_ref call in openssl_verify_chain.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, ::X509_free); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

OsslCert ossl_cert(ByteSpan der) {
  // d2i_X509 moves p past what it has read. The comparison afterwards refuses input with bytes
  // left over behind the certificate, which OpenSSL alone would accept.
  const unsigned char* p = der.data();
  OsslCert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return nullptr;
  return cert;
}

// The same CA set in three forms: ca_list is keyed by fingerprint, ca_keyID leads from a key
// identifier to such a fingerprint, and store is what OpenSSL verifies against. Shared as const
// once published, so readers need no lock.
struct CaTables {
  CaList ca_list;
  CaKeyIdIndex ca_keyID;
  std::unique_ptr<X509_STORE, StoreFree> store;
};

// Guards the two variables below. It is not recursive, so code holding it must read g_ca_file
// directly and not call payment_request_ca_file().
std::mutex g_ca_mutex;
std::optional<std::string> g_ca_file;          // none: the platform's bundle
std::shared_ptr<const CaTables> g_ca_tables;  // for the current file

std::shared_ptr<const CaTables> load_ca_tables() {
  // Held during the whole load, so that concurrent first callers parse the bundle once and a path
  // change cannot slip in halfway. If loading throws, nothing is cached and the next call tries
  // again.
  std::lock_guard lock(g_ca_mutex);
  if (g_ca_tables) return g_ca_tables;
  auto tables = std::make_shared<CaTables>();
  std::tie(tables->ca_list, tables->ca_keyID) = load_certificates(g_ca_file.value_or(ca_path()));
  tables->store.reset(X509_STORE_new());
  if (!tables->store) throw std::bad_alloc();
  for (const auto& [fp, cert] : tables->ca_list) {
    OsslCert c = ossl_cert(cert.bytes);
    // The store takes its own reference, so c may be freed at the end of the iteration. A
    // certificate that OpenSSL cannot decode is left out of the store but stays in ca_list.
    if (c) X509_STORE_add_cert(tables->store.get(), c.get());
  }
  g_ca_tables = tables;
  return g_ca_tables;
}

// Digests a chain may not rest on below its trust anchor.
bool is_weak_digest(int md_nid) {
  // NID_undef stands for signature schemes without a separate digest, such as Ed25519, so those
  // are refused as well.
  return md_nid == NID_sha1 || md_nid == NID_md5 || md_nid == NID_md4 || md_nid == NID_md2 ||
         md_nid == NID_md5_sha1 || md_nid == NID_undef;
}

// OpenSSL's verdict on the chain (leaf, then the supplied intermediates)
// against the trusted store: purpose and validity of every certificate, CA
// flags and path, signatures; and no weak digest below the anchor.
void openssl_verify_chain(const CaTables& tables, const std::vector<Bytes>& supplied) {
  // Owns the decoded certificates for the whole call; the context borrows the leaf from here.
  // Index 0 is read without a check, so supplied must not be empty, which verify_cert_chain
  // ensures by demanding two certificates.
  std::vector<OsslCert> certs;
  for (const Bytes& der : supplied) {
    OsslCert c = ossl_cert(der);
    if (!c) throw VantorelError("ERROR: Supplied CA Certificate Error");
    certs.push_back(std::move(c));
  }
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!untrusted) throw std::bad_alloc();
  for (std::size_t i = 1; i < certs.size(); ++i) {
    // The extra reference belongs to the stack, whose deleter frees its elements; without it each
    // intermediate would be freed twice, once there and once by certs.
    if (!X509_up_ref(certs[i].get()) || !sk_X509_push(untrusted.get(), certs[i].get()))
      throw std::bad_alloc();
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), tables.store.get(), certs[0].get(), untrusted.get()))
    throw std::bad_alloc();
  // Makes OpenSSL also test that the leaf may serve as a TLS server certificate and that the
  // issuers suit that purpose.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  const int ok = X509_verify_cert(ctx.get());
  if (ok != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    bip70_logger().info(fmt::format("certificate chain refused: {}", X509_verify_cert_error_string(err)));
    // Maps OpenSSL's codes to the fixed messages shown to the user: a broken signature, no path to
    // a trusted root, or an unfit CA certificate.
    switch (err) {
      case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        throw VantorelError("Certificate not Signed by Provided CA Certificate Chain");
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        throw VantorelError("Supplied CA Not Found in Trusted CA Store.");
      case X509_V_ERR_INVALID_CA:
      case X509_V_ERR_INVALID_NON_CA:
      case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        throw VantorelError("ERROR: Supplied CA Certificate Error");
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        // For a date problem the offending certificate is encoded back to DER and given to our own
        // parser, whose error names it. If check_date() does not throw, control falls through to
        // the generic message.
        if (::X509* current = X509_STORE_CTX_get_current_cert(ctx.get())) {
          const int n = i2d_X509(current, nullptr);
          if (n > 0) {
            Bytes der(static_cast<std::size_t>(n));
            // i2d_X509 advances the pointer it is given, so it gets a copy and der keeps its
            // start. The call above with a null pointer only measured the length.
            unsigned char* p = der.data();
            i2d_X509(current, &p);
            X509(der).check_date();  // raises CertificateError with the certificate's name
          }
        }
        [[fallthrough]];
      default:
        throw VantorelError(
            fmt::format("Certificate chain verification failed: {}", X509_verify_cert_error_string(err)));
    }
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  const int n = chain ? sk_X509_num(chain) : 0;
  // With a chain of leaf, intermediate and root, n is 3 and the indexes 0 and 1 are tested. The
  // anchor's own signature proves nothing, as it is trusted for being in the store.
  for (int i = 0; i + 1 < n; ++i) {  // the last one is the trust anchor
    int md_nid = NID_undef;
    ::X509* cert = ossl_chain_at(chain, i);
    // A certificate whose signature details OpenSSL cannot tell is refused just like one with a
    // weak digest.
    if (!X509_get_signature_info(cert, &md_nid, nullptr, nullptr, nullptr) || is_weak_digest(md_nid)) {
      const int sig_nid = X509_get_signature_nid(cert);
      char oid[80] = {0};
      OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(sig_nid), 1);
      throw VantorelError(fmt::format("Algorithm not supported: {}", oid));
    }
  }
}

// ---------------------------------------------------------------------------
// Building

Bytes unsigned_request_bytes(const std::string& address, std::int64_t time, std::int64_t exp, std::int64_t amount,
                             const std::string& memo) {
  pb::PaymentDetails pd;
  pb::Output* out = pd.add_outputs();
  out->set_amount(static_cast<std::uint64_t>(std::max<std::int64_t>(amount, 0)));
  const Bytes script = address_to_script_bytes(address);
  out->set_script(to_str(script));
  const std::uint64_t t = static_cast<std::uint64_t>(std::max<std::int64_t>(time, 0));
  pd.set_time(t);
  // The caller's exp is a duration, the protobuf field an absolute time: time 1000 and exp 3600
  // give 4600. An exp of 0 stays 0, which has_expired() reads as no expiry; a negative one counts
  // as zero seconds and gives 1000.
  pd.set_expires(exp != 0 ? t + static_cast<std::uint64_t>(std::max<std::int64_t>(exp, 0)) : 0);
  pd.set_memo(memo);
  pb::PaymentRequest pr;
  pr.set_serialized_payment_details(pd.SerializeAsString());
  // Set to empty on purpose: the signature is computed over the message with this field blank, and
  // signer and verifier must serialize identical bytes.
  pr.set_signature("");
  return to_bytes_of(pr.SerializeAsString());
}

pb::PaymentRequest parse_request_or_throw(ByteSpan request) {
  pb::PaymentRequest pr;
  if (!pr.ParseFromArray(request.data(), static_cast<int>(request.size())))
    throw ValueError("cannot parse payment request");
  return pr;
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw VantorelError("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The RSA private key of a PEM key file, through OpenSSL (never prompting
// for a pass phrase).
Pkey read_rsa_private_key(const std::string& key_path) {
  const std::string text = read_text_file(key_path);
  // The BIO reads straight from text without copying, so text must outlive it; the declaration
  // order sees to that.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw std::bad_alloc();
  // With no callback OpenSSL would ask for the pass phrase on the terminal. Returning -1 makes an
  // encrypted key fail to load, which ends in the ValueError below.
  auto no_passphrase = [](char*, int, int, void*) -> int { return -1; };
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) throw ValueError("Not a PEM private key file");
  return key;
}

Bytes rsa_sha256_sign(EVP_PKEY* key, ByteSpan message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestSignInit and owned by ctx; it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    throw VantorelError("RSA signing failed");
  // The first EVP_DigestSign call, without a buffer, only yields the largest possible size. The
  // second writes the signature and sets len to its real length, hence the resize.
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    throw VantorelError("RSA signing failed");
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    throw VantorelError("RSA signing failed");
  sig.resize(len);
  return sig;
}

std::string http_error_text(const std::string& head, const HttpClientError& e) {
  std::string text = head + "\nerror type: " + e.kind();
  if (const auto* status = dynamic_cast<const HttpStatusError*>(&e))
    text += fmt::format("\nGot HTTP status code {}.", status->status());
  return text;
}

// Shared by fetching and paying, so both use the same proxy handling, the same CA bundle as the
// chain check, and the same limit on the reply's size.
HttpSession merchant_session(const json& proxy) {
  HttpSession session = make_http_session(proxy, HttpHeaders{{"User-Agent", "Vantorel"}});
  session.set_ca_file(payment_request_ca_file());
  session.set_max_body_size(kMaxPaymentRequestSize);
  return session;
}

// The path of a "file:" URL ("file:/p", "file:///p", "file://host/p").
std::string file_url_path(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const std::size_t cut = rest.find_first_of("?#");
  return std::string(rest.substr(0, cut));
}

// The bytes of a regular file no larger than the limit; none otherwise.
// The file is opened first and checked through its descriptor, so that a
// FIFO or device put in its place cannot block or feed the reader.
std::optional<Bytes> read_request_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<Bytes> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxPaymentRequestSize) {
    Bytes data;
    std::uint8_t buf[16384];
    bool ok = true;
    // Reads until end of file instead of relying on st_size, as the file may change after fstat.
    // The check after each chunk keeps data within the limit plus one buffer.
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before any byte arrived; that is no failure, so try again.
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      data.insert(data.end(), buf, buf + n);
      if (data.size() > kMaxPaymentRequestSize) {  // grew while being read
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(data);
  }
  ::close(fd);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// PaymentRequest

struct PaymentRequest::Parsed {
  // data is the outer message with the signature; details is decoded from the bytes in its
  // serialized_payment_details. The signature covers those bytes as received, so they are never
  // encoded anew from details.
  pb::PaymentRequest data;
  pb::PaymentDetails details;
};

// An error from fetching can be passed in place of data. It is stored as it is, parse() then does
// nothing, and the caller sees it through the same object as any other failure.
PaymentRequest::PaymentRequest(std::optional<Bytes> data, std::optional<std::string> error)
    : raw_(std::move(data)), error_(std::move(error)) {
  parse();
}

PaymentRequest::~PaymentRequest() = default;
// A copy shares the output objects with its source, which is why get_outputs() gives out fresh
// ones.
PaymentRequest::PaymentRequest(const PaymentRequest&) = default;
PaymentRequest& PaymentRequest::operator=(const PaymentRequest&) = default;

void PaymentRequest::parse() {
  if (error_ || !raw_) return;
  // The identifier is the first 16 of the 32 bytes of the hash of the raw request, so equal bytes
  // always give an equal identifier.
  id_ = bh2u(ByteSpan(sha256(*raw_)).subspan(0, 16));
  auto p = std::make_shared<Parsed>();
  if (!p->data.ParseFromArray(raw_->data(), static_cast<int>(raw_->size())) ||
      !p->details.ParseFromString(p->data.serialized_payment_details())) {
    error_ = "cannot parse payment request";
    return;
  }
  std::vector<std::shared_ptr<PartialTxOutput>> outputs;
  std::int64_t total = 0;
  for (const pb::Output& o : p->details.outputs()) {
    const Bytes script = to_bytes_of(o.script());
    if (!get_address_from_output_script(script)) {
      error_ = "only addresses are allowed as outputs";
      return;
    }
    // Amounts beyond the coin supply (or their sum) would overflow the
    // wallet's amounts.
    if (o.amount() > static_cast<std::uint64_t>(MAX_OUTPUT_VALUE) ||
        (total += static_cast<std::int64_t>(o.amount())) > MAX_OUTPUT_VALUE) {
      error_ = "invalid amount in payment request";
      return;
    }
    outputs.push_back(std::make_shared<PartialTxOutput>(script, TxOutputValue(static_cast<std::int64_t>(o.amount()))));
  }
  // The members are filled only after every output has passed, and parsed_ comes last. After an
  // error parsed_ and the outputs are therefore still unset, and the getters answer with zero or
  // empty values.
  outputs_ = std::move(outputs);
  memo_ = p->details.memo();
  payment_url_ = p->details.payment_url();
  parsed_ = std::move(p);
}

std::int64_t PaymentRequest::get_time() const { return parsed_ ? clamp_u64(parsed_->details.time()) : 0; }

std::int64_t PaymentRequest::get_expiration_date() const {
  return parsed_ ? clamp_u64(parsed_->details.expires()) : 0;
}

// Cannot overflow: parse() refuses a request whose running total exceeds MAX_OUTPUT_VALUE.
std::int64_t PaymentRequest::get_amount() const {
  std::int64_t sum = 0;
  for (const auto& o : outputs_) sum += o->value.sats();
  return sum;
}

// Only the first output counts, even if the request pays several. The value also stands in for
// requestor and identifier while requestor_ is unset.
std::string PaymentRequest::get_address() const {
  if (outputs_.empty()) return {};
  return outputs_.front()->address().value_or("");
}

std::string PaymentRequest::get_requestor() const { return requestor_ ? *requestor_ : get_address(); }

// error_ serves as a status text too: after a successful signature check it holds words such as
// "Verified with DNSSEC".
std::string PaymentRequest::get_verify_status() const {
  return requestor_ ? error_.value_or("") : "No Signature";
}

std::string PaymentRequest::get_memo() const { return memo_; }

// The result can change when verify() sets requestor_: before that it is the address, afterwards
// the hash identifier. Take it after verifying if it is to be a lasting key.
std::string PaymentRequest::get_id() const { return requestor_ ? id_ : get_address(); }

std::vector<std::shared_ptr<PartialTxOutput>> PaymentRequest::get_outputs() const {
  std::vector<std::shared_ptr<PartialTxOutput>> out;
  out.reserve(outputs_.size());
  // Deep copies, so that a caller building a transaction can alter its outputs without changing
  // this request or its copies.
  for (const auto& o : outputs_) out.push_back(std::make_shared<PartialTxOutput>(*o));
  return out;
}

// None means that the request was not parsed, so nothing is known. The comparison is strict: with
// expires 1000 the request still holds at second 1000 and has expired at 1001.
std::optional<bool> PaymentRequest::has_expired() const {
  if (!parsed_) return std::nullopt;
  const std::uint64_t expires = parsed_->details.expires();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return expires != 0 && expires < static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
}

bool PaymentRequest::verify(const AliasResolver& contacts) {
  // Must come before the error_ test, because a successful signature check leaves its status text
  // in error_; in the other order a second call would return false.
  if (verified_) return true;
  if (error_) return false;
  if (!raw_) {
    error_ = "Empty request";
    return false;
  }
  Parsed p;
  if (!p.data.ParseFromArray(raw_->data(), static_cast<int>(raw_->size())) ||
      !p.details.ParseFromString(p.data.serialized_payment_details())) {
    error_ = "Error: Cannot parse payment request";
    return false;
  }
  bool ok = false;
  // An unsigned request passes, but has no requestor, so get_verify_status() reports "No
  // Signature". Callers that need an authenticated merchant must look at that and not at the
  // return value alone.
  if (p.data.signature().empty()) {
    requestor_.reset();
    ok = true;
  } else if (p.data.pki_type() == "x509+sha256" || p.data.pki_type() == "x509+sha1") {
    ok = verify_x509(p);
  } else if (p.data.pki_type() == "dnssec+ltc" || p.data.pki_type() == "dnssec+ecdsa") {
    ok = verify_dnssec(p, contacts);
  } else {
    error_ = "ERROR: Unsupported PKI Type for Message Signature";
  }
  // Only success is remembered here. Each failing path has set error_, so a later call returns
  // false without repeating the work.
  verified_ = ok;
  return ok;
}

bool PaymentRequest::verify_x509(const Parsed& p) {
  const auto tables = load_ca_tables();
  if (tables->ca_list.empty()) {
    error_ = "Trusted certificate authorities list not found";
    return false;
  }
  pb::X509Certificates certs;
  if (!certs.ParseFromString(p.data.pki_data())) {
    error_ = "Error: Cannot parse certificate chain";
    return false;
  }
  std::vector<Bytes> chain;
  for (const std::string& c : certs.certificate()) chain.push_back(to_bytes_of(c));
  std::optional<std::pair<X509, X509>> checked;
  try {
    // Any problem with the chain arrives as an exception and becomes the error text. The pair
    // holds the leaf and the last certificate the merchant supplied.
    checked = verify_cert_chain(chain);
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
  const X509& leaf = checked->first;
  // Set before the signature is checked, so that if that fails get_verify_status() returns the
  // error and not "No Signature".
  requestor_ = strip_wildcard(leaf.get_common_name());

  // Works on a copy, with the signature taken out before the field is blanked; this restores the
  // bytes that sign_request_with_x509 signed.
  pb::PaymentRequest unsigned_pr = p.data;
  const Bytes sig = to_bytes_of(unsigned_pr.signature());
  unsigned_pr.set_signature("");
  const Bytes message = to_bytes_of(unsigned_pr.SerializeAsString());
  bool good = false;
  if (leaf.modulus && leaf.exponent) {
    try {
      const RSAKey pubkey(*leaf.modulus, *leaf.exponent);
      if (p.data.pki_type() == "x509+sha256") {
        // Here the prefix and the 32-byte hash are joined and checked as one value, whereas the
        // other branch passes the message itself.
        Bytes digest_info(PREFIX_RSA_SHA256.begin(), PREFIX_RSA_SHA256.end());
        const Bytes h = sha256(message);
        digest_info.insert(digest_info.end(), h.begin(), h.end());
        good = pubkey.verify(sig, digest_info);
      } else {
        good = pubkey.hashAndVerify(sig, message);
      }
    } catch (const VantorelError&) {
      good = false;
    }
  }
  // Also reached when the leaf has no RSA modulus or exponent, since good then keeps its initial
  // false.
  if (!good) {
    error_ = "ERROR: Invalid Signature for Payment Request Data";
    return false;
  }
  error_ = "Signed by Trusted CA: " + checked->second.get_common_name();
  return true;
}

bool PaymentRequest::verify_dnssec(const Parsed& p, const AliasResolver& contacts) {
  const std::string alias = p.data.pki_data();
  json info;
  try {
    // Without a resolver, or when it throws, info stays null and the test below refuses the alias.
    if (contacts) info = contacts(alias);
  } catch (const std::exception& e) {
    bip70_logger().info(fmt::format("cannot resolve alias {}: {}", alias, e.what()));
  }
  // Only a JSON boolean true counts; a missing key, a number or the string "true" does not. The
  // is_object test comes first because the later lookups need an object.
  const bool validated = info.is_object() && info.contains("validated") && info["validated"].is_boolean() &&
                         info["validated"].get<bool>();
  if (!validated) {
    error_ = "Alias verification failed (DNSSEC)";
    return false;
  }
  if (p.data.pki_type() != "dnssec+ltc") {
    error_ = "unknown algo";
    return false;
  }
  requestor_ = alias;
  const std::string address = info.contains("address") && info["address"].is_string()
                                  ? info["address"].get<std::string>()
                                  : std::string();
  pb::PaymentRequest unsigned_pr = p.data;
  const Bytes sig = to_bytes_of(unsigned_pr.signature());
  unsigned_pr.set_signature("");
  const std::string message = unsigned_pr.SerializeAsString();
  if (!address.empty() && verify_message_with_address(address, sig, ByteSpan(to_bytes_of(message)))) {
    error_ = "Verified with DNSSEC";
    return true;
  }
  error_ = "verify failed";
  return false;
}

// An asio awaitable starts running only when it is awaited, so this object must still exist then.
// From the post onward only local copies are used.
boost::asio::awaitable<std::pair<bool, std::string>> PaymentRequest::send_payment_and_receive_paymentack(
    Bytes raw_tx, std::string refund_addr, json proxy) const {
  if (!parsed_ || payment_url_.empty()) co_return PaymentResult(false, std::string("no url"));
  const std::string url = payment_url_;
  try {
    (void)parse_http_url(url);  // http and https only
  } catch (const ValueError&) {
    bip70_logger().info("refusing a payment URL that is not http or https");
    co_return PaymentResult(false, std::string("Payment URL is not an http or https URL."));
  }
  pb::Payment payment;
  // Merchant data is returned unread, so that the merchant can match the payment to its request;
  // if the request had none, the field stays absent.
  if (parsed_->details.has_merchant_data()) payment.set_merchant_data(parsed_->details.merchant_data());
  payment.add_transactions(to_str(raw_tx));
  payment.add_refund_to()->set_script(to_str(address_to_script_bytes(refund_addr)));
  payment.set_memo("Paid using Vantorel");

  const HttpSession session = merchant_session(proxy);
  HttpResponse response;
  try {
    HttpHeaders headers;
    headers.emplace_back("Content-Type", BIP70_PAYMENT_MIME);
    headers.emplace_back("Accept", BIP70_PAYMENTACK_MIME);
    headers.emplace_back("User-Agent", "Vantorel");
    response = co_await session.post(url, payment.SerializeAsString(), std::move(headers));
    // The body is logged before the status is raised, as the error text built below carries only
    // the kind of error and the status code.
    if (response.status >= 400) {
      log_merchant_text("payment reply error body:", response.body);
      response.raise_for_status();
    }
  } catch (const HttpClientError& e) {
    co_return PaymentResult(false, http_error_text("Payment Message/PaymentACK Failed:", e));
  } catch (const VantorelError& e) {
    co_return PaymentResult(false, std::string("Payment Message/PaymentACK Failed:\nerror type: ") + e.kind());
  }
  pb::PaymentACK ack;
  if (!ack.ParseFromString(response.body)) {
    // False here does not mean that nothing was paid: the post succeeded and only the answer is
    // unreadable, so callers must not take it as leave to pay again.
    co_return PaymentResult(false, std::string("PaymentACK could not be processed. Payment was sent; please manually "
                                           "verify that payment was received."));
  }
  log_merchant_text("PaymentACK message received:", ack.memo());
  co_return PaymentResult(true, ack.memo());
}

boost::asio::awaitable<std::pair<bool, std::string>> PaymentRequest::send_payment_and_receive_paymentack(
    Bytes raw_tx, std::string refund_addr) const {
  co_return co_await send_payment_and_receive_paymentack(std::move(raw_tx), std::move(refund_addr), json(nullptr));
}

// ---------------------------------------------------------------------------
// Fetching

boost::asio::awaitable<PaymentRequest> get_payment_request(std::string url) {
  co_return co_await get_payment_request(std::move(url), json(nullptr));
}

// HTTP and file errors do not leave this coroutine as exceptions; they come back inside the
// PaymentRequest, which then has an error and no data.
boost::asio::awaitable<PaymentRequest> get_payment_request(std::string url, json proxy) {
  const std::size_t colon = url.find(':');
  const std::string scheme = colon == std::string::npos ? std::string() : lower_ascii(url.substr(0, colon));
  std::optional<Bytes> data;
  std::optional<std::string> error;
  if (scheme == "http" || scheme == "https") {
    const HttpSession session = merchant_session(proxy);
    try {
      HttpHeaders headers;
      headers.emplace_back("Accept", BIP70_REQUEST_MIME);
      headers.emplace_back("User-Agent", "Vantorel");
      const HttpResponse response = co_await session.get(url, std::move(headers));
      if (response.status >= 400) {
        log_merchant_text("payment request error body:", response.body);
        response.raise_for_status();
      }
      const std::optional<std::string> type = response.header("Content-Type");
      // The whole header value is compared, so a type followed by a parameter is refused too.
      if (!type || *type != BIP70_REQUEST_MIME) {
        error = "payment URL not pointing to a payment request handling server";
      } else {
        data = Bytes(response.body.begin(), response.body.end());
        bip70_logger().info(fmt::format("fetched payment request {} {}", url, data->size()));
      }
    } catch (const HttpClientError& e) {
      error = http_error_text(fmt::format("Error while contacting payment URL: {}.", url), e);
    } catch (const VantorelError& e) {  // a malformed URL, a proxy failure
      error = fmt::format("Error while contacting payment URL: {}.\nerror type: {}", url, e.kind());
    }
  } else if (scheme == "file") {
    data = read_request_file(file_url_path(url));
    if (!data) error = "payment URL not pointing to a valid file";
  } else {
    error = fmt::format("Unknown scheme for payment request. URL: {}", url);
  }
  co_return PaymentRequest(std::move(data), std::move(error));
}

// ---------------------------------------------------------------------------
// Building and signing

Bytes make_unsigned_request(const OnchainInvoice& request) {
  // An amount of "max" has no number in the protocol and is written as 0.
  const InvoiceAmount amount = request.get_amount_sat();
  return unsigned_request_bytes(request.get_address(), request.time(), request.exp(),
                                amount.is_max() ? 0 : amount.sats(), request.message());
}

Bytes sign_request_with_alias(ByteSpan request, const std::string& alias, const std::string& alias_privkey) {
  pb::PaymentRequest pr = parse_request_or_throw(request);
  // Type and alias are set before serializing because the signature covers them. verify_dnssec
  // rebuilds the same bytes from the finished request.
  pr.set_pki_type("dnssec+ltc");
  pr.set_pki_data(alias);
  pr.set_signature("");
  const std::string message = pr.SerializeAsString();
  const DeserializedPrivkey key = deserialize_privkey(alias_privkey);
  const ECPrivkey ec(key.secret_bytes);
  const Bytes sig = ec.sign_message(ByteSpan(to_bytes_of(message)), key.compressed);
  pr.set_signature(to_str(sig));
  return to_bytes_of(pr.SerializeAsString());
}

Bytes sign_request_with_x509(ByteSpan request, const std::string& key_path, const std::string& cert_path) {
  const Pkey key = read_rsa_private_key(key_path);
  // The file's order is kept, and verify_cert_chain takes the first certificate as the leaf, so
  // the server's own certificate must come first, followed by its intermediates.
  const std::vector<Bytes> certificates = dePemList(read_text_file(cert_path), "CERTIFICATE");
  pb::X509Certificates certs;
  for (const Bytes& c : certificates) certs.add_certificate(to_str(c));
  pb::PaymentRequest pr = parse_request_or_throw(request);
  pr.set_pki_type("x509+sha256");
  pr.set_pki_data(certs.SerializeAsString());
  pr.set_signature("");
  const std::string message = pr.SerializeAsString();
  pr.set_signature(to_str(rsa_sha256_sign(key.get(), ByteSpan(to_bytes_of(message)))));
  return to_bytes_of(pr.SerializeAsString());
}

Bytes make_request(const SimpleConfig& config, const OnchainInvoice& request) {
  Bytes pr = make_unsigned_request(request);
  const std::string key_path = config.get_string("ssl_keyfile");
  const std::string cert_path = config.get_string("ssl_certfile");
  // Needs both paths; with only one of them set the request stays unsigned.
  if (!key_path.empty() && !cert_path.empty()) pr = sign_request_with_x509(pr, key_path, cert_path);
  return pr;
}

Bytes serialize_request(const json& uri) {
  auto integer = [&](const char* k) -> std::int64_t {
    // The contains test must come first: operator[] on a const json object with a missing key is
    // undefined. A missing or wrongly typed value counts as 0, or as empty text below.
    return uri.contains(k) && uri[k].is_number_integer() ? uri[k].get<std::int64_t>() : 0;
  };
  auto text = [&](const char* k) -> std::string {
    return uri.contains(k) && uri[k].is_string() ? uri[k].get<std::string>() : std::string();
  };
  Bytes out = unsigned_request_bytes(text("address"), integer("time"), integer("exp"), integer("amount"),
                                     text("message"));
  // The signature is attached, not checked; PaymentRequest::verify() does that. It can match only
  // if the fields above rebuild exactly the bytes that were signed.
  if (uri.contains("name") && uri.contains("sig")) {
    pb::PaymentRequest pr = parse_request_or_throw(out);
    pr.set_pki_type("dnssec+ltc");
    pr.set_pki_data(text("name"));
    pr.set_signature(to_str(bfh(text("sig"))));
    out = to_bytes_of(pr.SerializeAsString());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Certificate chains

std::pair<X509, X509> verify_cert_chain(const std::vector<Bytes>& chain) {
  std::vector<X509> certs;
  certs.reserve(chain.size() + 1);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    X509 x(chain[i]);
    if (i == 0)
      x.check_date();
    else if (!x.check_ca())
      throw VantorelError("ERROR: Supplied CA Certificate Error");
    certs.push_back(std::move(x));
  }
  if (certs.size() < 2) throw VantorelError("ERROR: CA Certificate Chain Not Provided by Payment Processor");
  // Kept separately because a trusted root may be appended to certs below, while the caller is to
  // get the last certificate that was supplied.
  const X509 supplied_last = certs.back();

  const auto tables = load_ca_tables();
  // Suppose leaf and intermediate are supplied. The intermediate is not in the list, so its
  // issuer's key identifier finds the root, which is appended, and the loop below tests two
  // certificates. If leaf and root are supplied, the fingerprint matches, nothing is appended and
  // only the leaf is tested.
  if (!tables->ca_list.count(certs.back().getFingerprint())) {
    const auto found = tables->ca_keyID.find(certs.back().get_issuer_keyID());
    if (found == tables->ca_keyID.end()) throw VantorelError("Supplied CA Not Found in Trusted CA Store.");
    certs.push_back(tables->ca_list.at(found->second));
  }
  // Signatures below the anchor: RSA over SHA-2 only (SHA-1 and MD5 can be
  // forged; ECDSA chains are not taken).
  for (std::size_t i = 0; i + 1 < certs.size(); ++i) {
    const std::string& algo = certs[i].cert_sig_algo;
    if (algo != ALGO_RSA_SHA256 && algo != ALGO_RSA_SHA384 && algo != ALGO_RSA_SHA512)
      throw VantorelError(fmt::format("Algorithm not supported: {}", algo));
  }
  // Gets the supplied chain without the appended root, since OpenSSL finds the anchor in its own
  // store. The signatures between the certificates are checked in this call.
  openssl_verify_chain(*tables, chain);
  return {certs.front(), supplied_last};
}

std::string check_ssl_config(const SimpleConfig& config) {
  const std::string key_text = read_text_file(config.get_string("ssl_keyfile"));
  const RSAPrivateNumbers key = parse_private_key(key_text);
  const std::vector<Bytes> chain = dePemList(read_text_file(config.get_string("ssl_certfile")), "CERTIFICATE");
  // Puts the merchant's own certificate through the same checks a payer's wallet applies, so a bad
  // chain shows up at configuration time.
  const auto [leaf, ca] = verify_cert_chain(chain);
  if (!leaf.modulus || !leaf.exponent || *leaf.modulus != key[0] || *leaf.exponent != key[1])
    throw VantorelError("The TLS private key does not match the certificate.");
  return strip_wildcard(leaf.get_common_name());
}

void set_payment_request_ca_file(std::string path) {
  std::lock_guard lock(g_ca_mutex);
  // An empty path goes back to the platform's bundle.
  if (path.empty()) g_ca_file.reset();
  else g_ca_file = std::move(path);
  // Forces the next load_ca_tables() to read the bundle again, even if the path is the same. A
  // check already running keeps the old tables alive through its shared pointer.
  g_ca_tables.reset();
}

std::string payment_request_ca_file() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_file.value_or(ca_path());
}

void register_payment_request_obtainer(std::function<json()> proxy_of_network) {
  set_payment_request_obtainer(
      [proxy_of_network](json uri) -> boost::asio::awaitable<std::any, boost::asio::any_io_executor> {
        // A URI with its own name and signature holds the whole request, so it is rebuilt locally
        // and nothing is fetched.
        if (uri.contains("name") && uri.contains("sig")) co_return std::any(PaymentRequest(serialize_request(uri)));
        // Asked anew on each call, so a changed proxy setting applies to the next request.
        const json proxy = proxy_of_network ? proxy_of_network() : json(nullptr);
        // A missing "r" gives an empty URL, which get_payment_request answers with an
        // unknown-scheme error.
        const std::string url = uri.contains("r") && uri["r"].is_string() ? uri["r"].get<std::string>() : "";
        co_return std::any(co_await get_payment_request(url, proxy));
      });
}

}  // namespace vantorel
