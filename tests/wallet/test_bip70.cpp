// BIP70 payment requests against a real merchant on loopback HTTPS with an
// RSA certificate hierarchy made by the openssl tool: fetching, chain and
// signature checks, paying with its acknowledgement, alias signatures,
// building requests, and the refusals of hostile input.
#include <sys/stat.h>

#include <any>
#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/asyncio.h"
#include "core/ecc.h"
#include "core/payment_uri.h"
#include "core/http_session.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "paymentrequest.pb.h"
#include "tests/support/bip70_merchant.h"
#include "tests/support/test_cert.h"
#include "tests/support/test_util.h"
#include "wallet/bip70.h"
#include "wallet/invoices.h"
#include "wallet/pem.h"
#include "wallet/rsa.h"
#include "wallet/x509.h"

namespace vantorel {
namespace {

using test::Bip70Merchant;
using test::Bip70Pki;
using test_support::error_text;
using test_support::LogCapture;
using test_support::TempDir;

// Whole seconds since the Unix epoch, the unit that the request's time and expiry fields use
// throughout these tests.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Protobuf keeps byte fields in std::string while the wallet code uses Bytes. Both converters copy
// the full length, so zero bytes inside a script or signature survive.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string str_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Opened in binary mode so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not an error, so a wrong path shows up later, when the text is used.
std::string read_file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The alias key: a fixed secret, its p2wpkh address and its WIF.
struct AliasKey {
  // Members are initialized in declaration order, and key, address and wif all read what stands
  // above them, so secret has to stay first.
  Bytes secret = bfh("1111111111111111111111111111111111111111111111111111111111111111");
  ECPrivkey key{secret};
  std::string address = public_key_to_p2wpkh(key.get_public_key_bytes(true));
  std::string wif = serialize_privkey(secret, true, "p2wpkh");
};

// Repeats one hex digit 64 times to make a 32-byte secret: '2' gives 32 bytes of 0x22. Different
// digits give unrelated addresses, and '1' would give the same secret as AliasKey.
std::string address_of_secret(char digit) {
  return public_key_to_p2wpkh(ECPrivkey(bfh(std::string(64, digit))).get_public_key_bytes(true));
}
std::string pay_to() { return address_of_secret('2'); }
std::string refund_to() { return address_of_secret('3'); }

// The defaults describe a valid request that expires an hour after the object is created. They are
// evaluated anew for each object, so a test overrides only the field it is about.
struct RequestDetails {
  std::vector<std::pair<Bytes, std::uint64_t>> outputs = {{address_to_script_bytes(pay_to()), 150000}};
  std::uint64_t time = static_cast<std::uint64_t>(now_seconds());
  std::uint64_t expires = static_cast<std::uint64_t>(now_seconds() + 3600);
  std::string memo = "order #7";
  std::string payment_url;
  std::string merchant_data = "cart-42";
};

// An unsigned request (signature empty).
Bytes unsigned_request(const RequestDetails& details) {
  // The details are serialized first and then embedded as opaque bytes in the outer message. A
  // signature therefore covers exact bytes, not a re-encoding of the fields.
  payments::PaymentDetails pd;
  for (const auto& [script, amount] : details.outputs) {
    auto* o = pd.add_outputs();
    o->set_script(str_of(script));
    o->set_amount(amount);
  }
  pd.set_time(details.time);
  pd.set_expires(details.expires);
  pd.set_memo(details.memo);
  // Left out when empty, so that a request without a payment URL lacks the field altogether.
  if (!details.payment_url.empty()) pd.set_payment_url(details.payment_url);
  pd.set_merchant_data(details.merchant_data);
  payments::PaymentRequest pr;
  pr.set_serialized_payment_details(pd.SerializeAsString());
  // Set explicitly because BIP70 computes the signature over the request with this field present
  // but empty.
  pr.set_signature("");
  return bytes_of(pr.SerializeAsString());
}

payments::PaymentRequest decode(const Bytes& raw) {
  payments::PaymentRequest pr;
  // EXPECT, not ASSERT, because ASSERT needs a function returning void. After a parse failure the
  // test is marked failed but goes on with whatever was read.
  EXPECT_TRUE(pr.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  return pr;
}

// A request whose pki_data is the given chain (DER certificates of PEM
// files), signed with `key`.
Bytes signed_with_chain(const Bytes& request, const std::filesystem::path& key,
                        const std::vector<std::filesystem::path>& certs, Bip70Pki& pki) {
  // The chain is written under the same file name on every call, so the path serves this one
  // signing and should not be kept for later. Callers list the leaf first.
  return sign_request_with_x509(request, key.string(), pki.concat("chain_for_signing.pem", certs).string());
}

// Keeps the order of the paths: the chain tests rely on the first file being the leaf.
std::vector<Bytes> der_chain(const std::vector<std::filesystem::path>& pems) {
  std::vector<Bytes> out;
  for (const auto& p : pems) out.push_back(dePem(read_file_text(p), "CERTIFICATE"));
  return out;
}

// What the merchant serves and how it answers payments.
Bip70Merchant::Settings serving(const Bytes& request, std::string type = BIP70_REQUEST_MIME, int status = 200) {
  // Fills in only the fetch side, and the helper below only the payment side; whatever is not set
  // keeps the Settings defaults. A test that needs both starts from one and assigns the rest, as
  // the first merchant test does with ack_memo.
  Bip70Merchant::Settings s;
  s.request = str_of(request);
  s.content_type = std::move(type);
  s.request_status = status;
  return s;
}
Bip70Merchant::Settings paying(int status, std::string body, std::string memo = "Thank you") {
  Bip70Merchant::Settings s;
  s.pay_status = status;
  s.pay_body = std::move(body);
  s.ack_memo = std::move(memo);
  return s;
}

// The resolver for tests in which no alias should matter. Because it throws, an X.509 or unsigned
// request that verifies with it has shown that it does not depend on a contact lookup. For an
// alias request the throw turns into a failed verification.
json no_contacts(const std::string&) { throw VantorelError("no contacts in this test"); }

template <typename T>
T run(boost::asio::awaitable<T> aw) {
  // Runs a coroutine from the synchronous test body and returns its result, so the tests can read
  // from top to bottom.
  return test::run_async(std::move(aw), std::chrono::seconds(20));
}

// One certificate hierarchy is shared by the whole suite, while the trusted CA file is a global
// setting that is set before and restored after each test. A test may therefore repoint the CA
// file, as ChainChecks does, without affecting the next one.
class Bip70Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the tool pki_ stays null, which SetUp reads as the signal to skip.
    if (!test::have_program("openssl")) return;
    pki_ = new Bip70Pki();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    // Skipping here keeps the test body from running, so bodies may call pki() without a null
    // check. TearDown still runs.
    if (!pki_) GTEST_SKIP() << "the openssl tool is missing";
    set_payment_request_ca_file(pki_->bundle().string());
  }
  // Puts back the regular CA list, so that tests outside this fixture do not end up trusting the
  // test root.
  void TearDown() override { set_payment_request_ca_file(ca_path()); }

  Bip70Pki& pki() { return *pki_; }
  Bytes signed_by_leaf(const RequestDetails& details) {
    return sign_request_with_x509(unsigned_request(details), pki().leaf().key.string(), pki().leaf_chain().string());
  }
  // A request verified against the chain check alone (no merchant).
  PaymentRequest verified(const Bytes& raw, const AliasResolver& contacts = no_contacts) {
    // The result of verify is dropped on purpose: the outcome stays in the request, and callers
    // read it through error() or get_verify_status().
    PaymentRequest pr(raw);
    pr.verify(contacts);
    return pr;
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static Bip70Pki* pki_;
};
Bip70Pki* Bip70Test::pki_ = nullptr;

// ---------------------------------------------------------------------------
// Against the merchant

TEST_F(Bip70Test, FetchVerifyPayAndAcknowledge) {
  Bip70Merchant merchant(pki());
  RequestDetails details;
  // The merchant has to exist before the request is signed, because its URL is part of the signed
  // details.
  details.payment_url = merchant.url("/pay");
  const Bytes raw = signed_by_leaf(details);
  Bip70Merchant::Settings settings = serving(raw);
  settings.ack_memo = "Thank you for your order";
  merchant.set(settings);

  PaymentRequest pr = run(get_payment_request(merchant.url("/request")));
  ASSERT_FALSE(pr.error()) << *pr.error();
  EXPECT_EQ(pr.raw(), raw);
  // Requests are indexed in the order the merchant received them: the fetch is 0 and the payment
  // is 1. at() throws if the request never arrived.
  const auto fetch = merchant.requests().at(0);
  EXPECT_EQ(fetch.method, "GET");
  EXPECT_EQ(fetch.header("Accept"), "application/litecoin-paymentrequest");
  EXPECT_EQ(fetch.header("User-Agent"), "Vantorel");

  ASSERT_TRUE(pr.verify(no_contacts)) << pr.error().value_or("");
  // The status names the CA that ends the supplied chain, here the intermediate, while the
  // requestor is the common name of the leaf.
  EXPECT_EQ(pr.get_verify_status(), "Signed by Trusted CA: Vantorel Test Intermediate");
  EXPECT_EQ(pr.get_requestor(), "merchant.test");
  // The id of a signed request is the first 16 bytes of the SHA-256 of its raw bytes, written as
  // 32 hex digits. An unsigned request uses its address instead, as UnsignedRequest shows.
  EXPECT_EQ(pr.get_id(), bh2u(ByteSpan(sha256(raw)).subspan(0, 16)));
  EXPECT_TRUE(pr.verify(no_contacts)) << "a verified request keeps verifying";
  EXPECT_EQ(pr.get_amount(), 150000);
  EXPECT_EQ(pr.get_address(), pay_to());
  EXPECT_EQ(pr.get_memo(), "order #7");
  EXPECT_EQ(pr.has_expired(), false);

  // Not a complete transaction. The bytes are only carried in the payment message, and the check
  // below is that they arrive unchanged.
  const Bytes raw_tx = bfh("0200000001abcdef");
  const auto [ok, memo] = run(pr.send_payment_and_receive_paymentack(raw_tx, refund_to()));
  EXPECT_TRUE(ok) << memo;
  EXPECT_EQ(memo, "Thank you for your order");

  const auto post = merchant.requests().at(1);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/pay");
  EXPECT_EQ(post.header("Content-Type"), "application/litecoin-payment");
  EXPECT_EQ(post.header("Accept"), "application/litecoin-paymentack");
  EXPECT_EQ(post.header("User-Agent"), "Vantorel");
  payments::Payment payment;
  ASSERT_TRUE(payment.ParseFromString(post.body));
  // Comes from the request: the merchant's own data is echoed back so that it can match the
  // payment to its order.
  EXPECT_EQ(payment.merchant_data(), "cart-42");
  ASSERT_EQ(payment.transactions_size(), 1);
  EXPECT_EQ(bytes_of(payment.transactions(0)), raw_tx);
  ASSERT_EQ(payment.refund_to_size(), 1);
  // The refund address travels as an output script, not as text.
  EXPECT_EQ(bytes_of(payment.refund_to(0).script()), address_to_script_bytes(refund_to()));
  EXPECT_EQ(payment.memo(), "Paid using Vantorel");
}

TEST_F(Bip70Test, FetchRefusals) {
  Bip70Merchant merchant(pki());
  // The request itself is valid, so each refusal can only come from the content type, the size or
  // the status of the answer.
  const Bytes valid = signed_by_leaf({});
  struct Case {
    const char* what;
    Bip70Merchant::Settings settings;
    // Compared as a prefix, because the text after "error type: " for the oversized body depends
    // on which error the HTTP layer raises.
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"generic binary type", serving(valid, "application/octet-stream"),
       "payment URL not pointing to a payment request handling server"},
      {"type with parameters", serving(valid, "application/litecoin-paymentrequest; x=1"),
       "payment URL not pointing to a payment request handling server"},
      {"oversized body", serving(Bytes(kMaxPaymentRequestSize + 1, 'x')),
       "Error while contacting payment URL: " + merchant.url("/r") + ".\nerror type: "},
      {"merchant error status", serving(valid, BIP70_REQUEST_MIME, 404),
       "Error while contacting payment URL: " + merchant.url("/r") +
           ".\nerror type: HttpStatusError\nGot HTTP status code 404."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    merchant.set(c.settings);
    // Has to be in place before the fetch, or the lines logged during it would be missed.
    LogCapture log(true);
    const PaymentRequest pr = run(get_payment_request(merchant.url("/r")));
    ASSERT_TRUE(pr.error());
    // rfind with position 0 matches only at the very start, which makes it a prefix test.
    EXPECT_EQ(pr.error()->rfind(c.error_start, 0), 0u) << *pr.error();
    EXPECT_FALSE(pr.raw());
    // Text chosen by the merchant must not reach the error shown to the user. It goes only to the
    // log, behind a warning prefix, as the 404 case checks next.
    EXPECT_EQ(pr.error()->find("evil"), std::string::npos) << "merchant text shown to the user";
    if (c.settings.request_status != 200) {
      EXPECT_TRUE(log.contains("[DO NOT TRUST THIS MESSAGE] merchant says: click http://evil.example/ FAKE LOG LINE"));
    }
  }
  // A scheme that is not supported is reported through error() like the other refusals, not
  // thrown.
  EXPECT_EQ(run(get_payment_request("ftp://example.com/r")).error(),
            "Unknown scheme for payment request. URL: ftp://example.com/r");
}

TEST_F(Bip70Test, PaymentRefusalsAndMerchantErrors) {
  Bip70Merchant merchant(pki());
  const Bytes raw_tx = bfh("0200000001abcdef");
  struct Case {
    const char* what;
    std::string payment_url;
    Bip70Merchant::Settings settings;
    std::string text;
    // How many POSTs the case adds at the merchant. Zero means that the URL was refused before
    // anything was sent.
    std::size_t posts;
  };
  // Once the merchant has answered with status 200 the payment may well have been accepted, so the
  // text tells the user to check by hand instead of saying that the payment failed.
  const std::string ack_failed =
      "PaymentACK could not be processed. Payment was sent; please manually verify that payment was received.";
  const std::vector<Case> cases = {
      {"no url", "", paying(200, ""), "no url", 0},
      {"file url", "file:///etc/passwd", paying(200, ""), "Payment URL is not an http or https URL.", 0},
      {"other scheme", "ftp://127.0.0.1/pay", paying(200, ""), "Payment URL is not an http or https URL.", 0},
      {"merchant error", merchant.url("/pay"), paying(500, "send your seed to evil"),
       "Payment Message/PaymentACK Failed:\nerror type: HttpStatusError\nGot HTTP status code 500.", 1},
      {"not an ack", merchant.url("/pay"), paying(200, "garbage"), ack_failed, 1},
  };
  // The merchant keeps its requests across cases, so the expected count is a running total: 0, 0,
  // 0, 1, 2.
  std::size_t posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    merchant.set(c.settings);
    RequestDetails details;
    details.payment_url = c.payment_url;
    // Unsigned and never verified: sending does not itself require an earlier verify.
    const PaymentRequest pr(unsigned_request(details));
    LogCapture log(true);
    const auto [ok, text] = run(pr.send_payment_and_receive_paymentack(raw_tx, refund_to()));
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, c.text);
    posts += c.posts;
    EXPECT_EQ(merchant.requests().size(), posts);
    if (c.settings.pay_status != 200) {
      EXPECT_TRUE(log.contains("[DO NOT TRUST THIS MESSAGE] send your seed to evil"));
    }
  }
}

TEST_F(Bip70Test, MerchantTextInTheLogIsCut) {
  Bip70Merchant merchant(pki());
  // Longer than the logging limit: the log keeps 400 of the 1000 characters, while the caller
  // still gets the whole memo.
  const std::string long_memo = std::string(1000, 'a');
  merchant.set(paying(200, "", long_memo));
  RequestDetails details;
  details.payment_url = merchant.url("/pay");
  const PaymentRequest pr(unsigned_request(details));
  LogCapture log(true);
  const auto [ok, memo] = run(pr.send_payment_and_receive_paymentack(bfh("00"), refund_to()));
  EXPECT_TRUE(ok);
  EXPECT_EQ(memo, long_memo);
  EXPECT_TRUE(log.contains("[DO NOT TRUST THIS MESSAGE] " + std::string(400, 'a')));
  // A run of 401 would mean that the cut came too late; together with the line above this pins the
  // limit at exactly 400.
  EXPECT_FALSE(log.contains(std::string(401, 'a')));
}

TEST_F(Bip70Test, ThroughTheProxy) {
  Bip70Merchant merchant(pki());
  test::FakeSocksProxy proxy(merchant.port());  // every destination leads to the merchant
  const json proxy_map{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", std::to_string(proxy.port())}};
  RequestDetails details;
  // Nothing has to listen on port 4443 of this machine. The connection works only if it goes
  // through the proxy, which leads to the merchant's real port.
  details.payment_url = "https://localhost:4443/pay";  // resolved only by the proxy
  merchant.set(serving(signed_by_leaf(details)));
  PaymentRequest pr = run(get_payment_request("https://localhost:4443/request", proxy_map));
  ASSERT_FALSE(pr.error()) << *pr.error();
  ASSERT_TRUE(pr.verify(no_contacts));
  const auto [ok, memo] = run(pr.send_payment_and_receive_paymentack(bfh("00"), refund_to(), proxy_map));
  EXPECT_TRUE(ok) << memo;
  const auto records = proxy.records();
  // One record for the fetch and one for the payment, so neither of them bypassed the proxy.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    // The proxy was given the name, not an address, so the host was not looked up locally, where
    // the lookup would reveal the destination.
    EXPECT_TRUE(r.host_was_name);
    EXPECT_EQ(r.host, "localhost");
    EXPECT_EQ(r.port, 4443);
  }
}

TEST_F(Bip70Test, PaymentUrisObtainTheirRequests) {
  Bip70Merchant merchant(pki());
  merchant.set(serving(signed_by_leaf({})));
  const AliasKey alias;
  // Fixed and long past, yet the request still verifies below: expiry is reported by has_expired()
  // and is not part of verify().
  const std::int64_t t = 1700000000;
  // The signature covers the serialized request, so the URI must carry the same address, amount,
  // time, expiry and message. The request is rebuilt from those, and any difference would make the
  // signature fail.
  const Bytes signed_raw = sign_request_with_alias(
      serialize_request(json{{"address", pay_to()}, {"amount", 7000}, {"time", t}, {"exp", 600}, {"message", "tip"}}),
      "tip@example.com", alias.wif);
  const std::string alias_uri =
      create_bip21_uri(pay_to(), 7000, "tip",
                       json{{"time", std::to_string(t)},
                            {"exp", "600"},
                            {"name", "tip@example.com"},
                            {"sig", base_encode(bytes_of(decode(signed_raw).signature()), 58)}});

  auto loop = std::make_shared<EventLoop>();
  loop->start();
  // Installs a global hook that parse_URI uses to turn a URI into a request. It is cleared again
  // at the end so that it does not stay active for other tests.
  register_payment_request_obtainer();
  for (const std::string& uri : {alias_uri, "litecoin:?r=" + merchant.url("/request")}) {
    SCOPED_TRACE(uri);
    // Carries the result from the callback to the waiting test thread. A promise can be set only
    // once, hence a new one for each URI.
    std::promise<std::any> got;
    parse_URI(json(uri), [&got](std::any request) { got.set_value(std::move(request)); }, loop.get());
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The request arrives type-erased; any_cast throws if the callback delivered another type.
    PaymentRequest pr = std::any_cast<PaymentRequest>(future.get());
    ASSERT_FALSE(pr.error()) << *pr.error();
    EXPECT_TRUE(pr.verify([&](const std::string&) {
      return json{{"address", alias.address}, {"name", "Tip"}, {"type", "openalias"}, {"validated", true}};
    })) << pr.error().value_or("");
  }
  set_payment_request_obtainer(nullptr);
  loop->stop();
  loop->join();
}

// Uses the OpenSSL library and not the command line tool, so it stands outside the fixture and
// runs even where the tool is missing.
TEST(Bip70Rsa, SigningWithoutTheChineseRemainderNumbersAgrees) {
  EVP_PKEY* generated = EVP_RSA_gen(2048);
  ASSERT_TRUE(generated);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, generated, nullptr, nullptr, 0, nullptr, nullptr);
  const std::string pem_text = test_support::take_bio_text(bio);
  EVP_PKEY_free(generated);
  const RSAPrivateNumbers k = parse_private_key(pem_text);
  // The first two numbers suffice to verify and the third allows signing. The other five only
  // serve the faster Chinese remainder path, so leaving them out must not change the result.
  const RSAKey full(k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7]);
  const RSAKey plain(k[0], k[1], k[2]);
  // The signed message is the SHA-256 algorithm prefix followed by the 32-byte digest, the form
  // that PKCS #1 v1.5 signatures use.
  Bytes message(PREFIX_RSA_SHA256.begin(), PREFIX_RSA_SHA256.end());
  const Bytes digest = sha256(std::string_view("payment request"));
  message.insert(message.end(), digest.begin(), digest.end());
  const Bytes sig = full.sign(message);
  EXPECT_EQ(sig.size(), full.signature_length());
  // Byte equality can be expected because this padding has no random part.
  EXPECT_EQ(plain.sign(message), sig);
  EXPECT_TRUE(RSAKey(k[0], k[1]).verify(sig, message));
  EXPECT_EQ(error_text([&] { RSAKey(k[0], k[1]).sign(message); }), "RSA key has no private part");
  // PKCS #1 v1.5 needs at least 11 bytes of padding. A 2048-bit key gives 256-byte signatures, so
  // 245 bytes is the longest message, and the 246 used here is one too many.
  EXPECT_EQ(error_text([&] { full.sign(Bytes(full.signature_length() - 10, 1)); }), "Message too long for the RSA key");
}

// ---------------------------------------------------------------------------
// Files

TEST_F(Bip70Test, RequestFiles) {
  TempDir dir;
  const Bytes raw = unsigned_request({});
  const auto good = dir / "good.bip70";
  // The temporary stream is closed at the end of the statement, so the data is on file before the
  // request is read.
  std::ofstream(good, std::ios::binary) << str_of(raw);
  PaymentRequest pr = run(get_payment_request("file://" + good.string()));
  ASSERT_FALSE(pr.error()) << *pr.error();
  EXPECT_EQ(pr.raw(), raw);
  // The form without the two slashes names the same file.
  EXPECT_EQ(run(get_payment_request("file:" + good.string())).raw(), raw);

  const auto big = dir / "big.bip70";
  // One byte over the limit, the smallest size that must be refused.
  std::ofstream(big, std::ios::binary) << std::string(kMaxPaymentRequestSize + 1, 'x');
  const auto fifo = dir / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends.
  // Both must be refused without waiting for them or reading them to the end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& bad : {big, fifo, dir.path(), dir / "absent", std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(bad.string());
    const PaymentRequest refused = run(get_payment_request("file://" + bad.string()));
    EXPECT_EQ(refused.error(), "payment URL not pointing to a valid file");
    EXPECT_FALSE(refused.raw());
  }
}

// ---------------------------------------------------------------------------
// Parsing and expiry

TEST_F(Bip70Test, UnsignedRequest) {
  const Bytes raw = unsigned_request({});
  PaymentRequest pr(raw);
  ASSERT_TRUE(pr.verify(no_contacts));
  // An unsigned request passes verify(), so the status text is what tells it from a signed one.
  // With no certificate or alias to name, the address stands in as id and requestor.
  EXPECT_EQ(pr.get_verify_status(), "No Signature");
  EXPECT_EQ(pr.get_id(), pay_to());
  EXPECT_EQ(pr.get_requestor(), pay_to());
  EXPECT_FALSE(pr.error());
}

TEST_F(Bip70Test, ParseRefusals) {
  RequestDetails non_address;
  // Added after the default output, so the request has one good output and one without an address.
  // The good one must not be kept.
  non_address.outputs.push_back({bfh("6a0568656c6c6f"), 0});  // OP_RETURN
  RequestDetails too_much;
  // The first output alone is 84 million coins; the second adds a single unit, so it is the total
  // of 8,400,000,000,000,001 that goes over.
  too_much.outputs = {{address_to_script_bytes(pay_to()), 84'000'000ull * 100'000'000ull},
                      {address_to_script_bytes(pay_to()), 1}};
  RequestDetails overflow;
  // The largest unsigned 64-bit value, which would become -1 if it were converted to a signed
  // amount unchecked.
  overflow.outputs = {{address_to_script_bytes(pay_to()), ~0ull}};
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {unsigned_request(non_address), "only addresses are allowed as outputs"},
      {unsigned_request(too_much), "invalid amount in payment request"},
      {unsigned_request(overflow), "invalid amount in payment request"},
      {bfh("ffffffff"), "cannot parse payment request"},
  };
  for (const auto& [raw, error] : cases) {
    SCOPED_TRACE(error);
    PaymentRequest pr(raw);
    // Already set by the constructor, before verify() is called.
    EXPECT_EQ(pr.error(), error);
    EXPECT_TRUE(pr.get_outputs().empty()) << "refused as a whole";
    EXPECT_FALSE(pr.verify(no_contacts));
  }
  // Made from no bytes at all; the error is read after verify(), and a request without details
  // does not count as expired.
  PaymentRequest empty(std::nullopt);
  EXPECT_FALSE(empty.verify(no_contacts));
  EXPECT_EQ(empty.error(), "Empty request");
  EXPECT_FALSE(empty.has_expired());
}

TEST_F(Bip70Test, Expiry) {
  RequestDetails past;
  past.expires = static_cast<std::uint64_t>(now_seconds() - 10);
  RequestDetails never;
  // An expiry of 0 means that the request never expires, not that it expired in 1970.
  never.expires = 0;
  EXPECT_EQ(PaymentRequest(unsigned_request(past)).has_expired(), true);
  EXPECT_EQ(PaymentRequest(unsigned_request(never)).has_expired(), false);
  EXPECT_EQ(PaymentRequest(unsigned_request({})).has_expired(), false);
}

TEST_F(Bip70Test, UnsignedRequestFromReceiveRequest) {
  const std::int64_t t = 1700000000;
  // The invoice holds its expiry as a duration while the request holds a point in time, so 3600
  // becomes 1700003600. A duration of 0 stays 0 and is not turned into the creation time, which
  // would make the request expire at once.
  auto make = [&](std::int64_t exp) {
    OnchainInvoice::Fields f;
    f.message = "coffee";
    f.amount_sat = InvoiceAmount(25000);
    f.exp = exp;
    f.time = t;
    f.id = "abc";
    f.outputs = {PartialTxOutput::from_address_and_value(pay_to(), 25000)};
    return OnchainInvoice(f);
  };
  const PaymentRequest hour(make_unsigned_request(make(3600)));
  ASSERT_FALSE(hour.error());
  EXPECT_EQ(hour.get_time(), t);
  EXPECT_EQ(hour.get_expiration_date(), t + 3600);
  EXPECT_EQ(hour.get_amount(), 25000);
  EXPECT_EQ(hour.get_address(), pay_to());
  EXPECT_EQ(hour.get_memo(), "coffee");
  EXPECT_EQ(hour.has_expired(), true);  // T + 3600 lies in the past

  const PaymentRequest forever(make_unsigned_request(make(0)));
  EXPECT_EQ(forever.get_expiration_date(), 0);
  EXPECT_EQ(forever.has_expired(), false);

  // Without TLS settings the request stays unsigned; with them it is
  // signed by the configured key.
  TempDir dir;
  SimpleConfig plain(json{{"vantorel_path", dir.str()}});
  // The two can be compared byte for byte because the invoice has a fixed time, so nothing in the
  // request depends on the clock.
  EXPECT_EQ(make_request(plain, make(0)), make_unsigned_request(make(0)));
  SimpleConfig tls(json{{"vantorel_path", dir.str()},
                        {"ssl_keyfile", pki().leaf().key.string()},
                        {"ssl_certfile", pki().leaf_chain().string()}});
  PaymentRequest signed_pr(make_request(tls, make(0)));
  EXPECT_EQ(decode(*signed_pr.raw()).pki_type(), "x509+sha256");
  EXPECT_TRUE(signed_pr.verify(no_contacts)) << signed_pr.error().value_or("");
}

// ---------------------------------------------------------------------------
// Signatures and chains

TEST_F(Bip70Test, BadSignatures) {
  Bytes tampered = signed_by_leaf({});
  {
    payments::PaymentRequest pr = decode(tampered);
    std::string sig = pr.signature();
    // One flipped bit keeps the length and the encoding intact, so the request still parses and
    // only the signature check can refuse it.
    sig[sig.size() / 2] ^= 0x01;
    pr.set_signature(sig);
    tampered = bytes_of(pr.SerializeAsString());
  }
  // Signed with the root's key, but carrying the leaf's chain.
  const Bytes wrong_key =
      signed_with_chain(unsigned_request({}), pki().root().key, {pki().leaf().cert, pki().intermediate().cert}, pki());
  for (const Bytes& raw : {tampered, wrong_key}) {
    PaymentRequest pr = verified(raw);
    EXPECT_EQ(pr.error(), "ERROR: Invalid Signature for Payment Request Data");
    // A failed request keeps failing when it is verified again.
    EXPECT_FALSE(pr.verify(no_contacts));
  }
  payments::PaymentRequest other = decode(signed_by_leaf({}));
  // The signature type is a field of the request itself, so the sender could name a weak
  // algorithm; types outside the supported set are refused.
  other.set_pki_type("x509+md5");
  EXPECT_EQ(verified(bytes_of(other.SerializeAsString())).error(),
            "ERROR: Unsupported PKI Type for Message Signature");
}

TEST_F(Bip70Test, ChainChecks) {
  Bip70Pki& p = pki();
  // Signed by the trusted root but marked as not being a CA, so whatever it issues must not be
  // accepted.
  const auto plain = p.issue("plain", "Vantorel Plain Intermediate", &p.root(), "basicConstraints=CA:FALSE\n");
  const auto under_plain = p.issue("under_plain", "shop.test", &plain, Bip70Pki::leaf_extensions());
  // Here the digest used to sign the intermediate is SHA-1. The number in the expected error is
  // the identifier of SHA-1 with RSA.
  const auto sha1_ca = p.issue("sha1_ca", "Vantorel SHA-1 Intermediate", &p.root(), Bip70Pki::ca_extensions(), "sha1");
  const auto under_sha1 = p.issue("under_sha1", "old.test", &sha1_ca, Bip70Pki::leaf_extensions());
  const auto expired = p.issue("expired_leaf", "late.test", &p.intermediate(), Bip70Pki::leaf_extensions());
  const auto stranger = p.issue("stranger", "Vantorel Untrusted Root", nullptr, Bip70Pki::ca_extensions());
  const auto stranger_ca = p.issue("stranger_ca", "Vantorel Untrusted CA", &stranger, Bip70Pki::ca_extensions());
  const auto under_stranger = p.issue("under_stranger", "rogue.test", &stranger_ca, Bip70Pki::leaf_extensions());
  // The intermediate's name and key id, but another key: the leaf's
  // signature does not hold.
  const std::string ski = *X509(dePem(read_file_text(p.intermediate().cert), "CERTIFICATE")).SKI;
  const auto forged_ca = p.issue("forged", "Vantorel Test Intermediate", &p.root(),
                                 "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                 "subjectKeyIdentifier=" + ski + "\n");
  // Correctly signed by the real intermediate; only the extended key usage, which allows clients
  // and not servers, rules it out.
  const auto client_only = p.issue("client_only", "client.test", &p.intermediate(),
                                   "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");

  struct Case {
    const char* what;
    std::vector<std::filesystem::path> chain;
    std::string result;  // the CA name, or the error
  };
  const std::vector<Case> cases = {
      {"leaf and intermediate, root found by key id", {p.leaf().cert, p.intermediate().cert},
       "Vantorel Test Intermediate"},
      {"whole chain", {p.leaf().cert, p.intermediate().cert, p.root().cert}, "Vantorel Test Root"},
      {"leaf only", {p.leaf().cert}, "ERROR: CA Certificate Chain Not Provided by Payment Processor"},
      {"non-CA intermediate", {under_plain.cert, plain.cert}, "ERROR: Supplied CA Certificate Error"},
      {"SHA-1 intermediate", {under_sha1.cert, sha1_ca.cert}, "Algorithm not supported: 1.2.840.113549.1.1.5"},
      {"untrusted root", {under_stranger.cert, stranger_ca.cert}, "Supplied CA Not Found in Trusted CA Store."},
      {"untrusted root supplied", {under_stranger.cert, stranger_ca.cert, stranger.cert},
       "Supplied CA Not Found in Trusted CA Store."},
      {"signed by another key", {p.leaf().cert, forged_ca.cert},
       "Certificate not Signed by Provided CA Certificate Chain"},
      {"leaf not for servers", {client_only.cert, p.intermediate().cert},
       "Certificate chain verification failed: unsuitable certificate purpose"},
      {"expired leaf", {expired.cert, p.intermediate().cert}, "Certificate (late.test) has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Success and failure both end up in one string: the common name of the returned CA or the
    // exception text. The CA returned is the last certificate supplied, so adding the root changes
    // the name from the intermediate's to the root's.
    const std::vector<Bytes> chain = der_chain(c.chain);
    std::string got;
    try {
      const auto [leaf, ca] = verify_cert_chain(chain);
      EXPECT_EQ(leaf.bytes, chain.front());
      got = ca.get_common_name();
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got.rfind(c.result, 0), 0u) << got;
  }

  // The same refusals reach the request's error text.
  const Bytes raw = signed_with_chain(unsigned_request({}), under_plain.key, {under_plain.cert, plain.cert}, p);
  EXPECT_EQ(verified(raw).error(), "ERROR: Supplied CA Certificate Error");
  // Kept for the end, because no chain in this test could be verified after it. TearDown sets the
  // regular list again.
  set_payment_request_ca_file((p.dir() / "absent.pem").string());
  EXPECT_EQ(verified(signed_by_leaf({})).error(), "Trusted certificate authorities list not found");
}

TEST_F(Bip70Test, CheckSslConfig) {
  TempDir dir;
  // A proper key from the same intermediate, so the only thing wrong in the mismatched
  // configuration is that key and certificate do not belong together.
  const auto other = pki().issue("other_key", "other.test", &pki().intermediate(), Bip70Pki::leaf_extensions());
  SimpleConfig good(json{{"vantorel_path", dir.str()},
                         {"ssl_keyfile", pki().leaf().key.string()},
                         {"ssl_certfile", pki().leaf_chain().string()}});
  EXPECT_EQ(check_ssl_config(good), "merchant.test");
  SimpleConfig mismatched(json{{"vantorel_path", dir.str()},
                               {"ssl_keyfile", other.key.string()},
                               {"ssl_certfile", pki().leaf_chain().string()}});
  EXPECT_EQ(error_text([&] { check_ssl_config(mismatched); }), "The TLS private key does not match the certificate.");
}

// ---------------------------------------------------------------------------
// Aliases

TEST_F(Bip70Test, AliasSignatures) {
  const AliasKey alias;
  const Bytes raw = sign_request_with_alias(unsigned_request({}), "shop@example.com", alias.wif);
  EXPECT_EQ(decode(raw).pki_type(), "dnssec+ltc");
  // The alias is carried in plain form as the PKI data; the verifier looks it up to learn which
  // address must have signed.
  EXPECT_EQ(decode(raw).pki_data(), "shop@example.com");

  // Records each name the resolver is asked for, to show below that one verification makes exactly
  // one lookup, for the alias in the request.
  std::vector<std::string> asked;
  auto resolver = [&](bool validated, std::string address) -> AliasResolver {
    // The log is captured by reference because the test reads it later; the other two are copied
    // because they are parameters that are gone once this outer lambda returns.
    return [&asked, validated, address](const std::string& k) {
      asked.push_back(k);
      return json{{"address", address}, {"name", "Shop"}, {"type", "openalias"}, {"validated", validated}};
    };
  };
  PaymentRequest ok = verified(raw, resolver(true, alias.address));
  EXPECT_EQ(ok.get_verify_status(), "Verified with DNSSEC");
  EXPECT_EQ(ok.get_requestor(), "shop@example.com");
  EXPECT_EQ(asked, std::vector<std::string>{"shop@example.com"});

  // The address is the right one, but an answer not validated through DNSSEC proves nothing. A
  // lookup that throws ends in the same error.
  EXPECT_EQ(verified(raw, resolver(false, alias.address)).error(), "Alias verification failed (DNSSEC)");
  EXPECT_EQ(verified(raw, no_contacts).error(), "Alias verification failed (DNSSEC)");
  // A validated contact with another address: the lookup succeeds and the signature then fails to
  // match it.
  EXPECT_EQ(verified(raw, resolver(true, pay_to())).error(), "verify failed");

  payments::PaymentRequest ecdsa = decode(raw);
  // The part after the plus sign names the algorithm. The contact is valid here, so only the
  // algorithm can cause the refusal.
  ecdsa.set_pki_type("dnssec+ecdsa");
  EXPECT_EQ(verified(bytes_of(ecdsa.SerializeAsString()), resolver(true, alias.address)).error(), "unknown algo");
}

TEST_F(Bip70Test, SerializeRequestFromUri) {
  const AliasKey alias;
  const std::int64_t t = 1700000000;
  json uri = {{"address", pay_to()}, {"amount", 5000}, {"time", t}, {"exp", 600}, {"message", "tea"}};
  const Bytes unsigned_raw = serialize_request(uri);
  const PaymentRequest plain(unsigned_raw);
  EXPECT_EQ(plain.get_amount(), 5000);
  EXPECT_EQ(plain.get_expiration_date(), t + 600);
  EXPECT_EQ(plain.get_memo(), "tea");

  const Bytes signed_raw = sign_request_with_alias(unsigned_raw, "tea@example.com", alias.wif);
  uri["name"] = "tea@example.com";
  // Given as hex here. With both name and sig present, serialize_request yields the signed request
  // instead of the unsigned one.
  uri["sig"] = bh2u(bytes_of(decode(signed_raw).signature()));
  const Bytes rebuilt = serialize_request(uri);
  // The bytes must be identical, because the signature covers the serialized form and the id of a
  // signed request is a hash of it.
  EXPECT_EQ(rebuilt, signed_raw);
  PaymentRequest pr = verified(rebuilt, [&](const std::string&) {
    return json{{"address", alias.address}, {"name", "Tea"}, {"type", "openalias"}, {"validated", true}};
  });
  EXPECT_EQ(pr.get_verify_status(), "Verified with DNSSEC");

  // A non-integer time or expiry counts as 0.
  const PaymentRequest odd(serialize_request(json{{"address", pay_to()}, {"time", "soon"}, {"exp", "later"}}));
  EXPECT_EQ(odd.get_time(), 0);
  EXPECT_EQ(odd.get_expiration_date(), 0);
}

}  // namespace
}  // namespace vantorel
