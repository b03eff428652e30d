// The DER reader, certificate parser, CA bundle tables, PEM and RSA, checked
// against certificates and keys made with OpenSSL at test time.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "core/util.h"
#include "tests/support/test_cert.h"
#include "wallet/pem.h"
#include "wallet/rsa.h"
#include "wallet/x509.h"

namespace vantorel {
namespace {

using Int = Decimal::Int;

// ---------------------------------------------------------------------------
// OpenSSL helpers

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Inside this namespace a plain X509 means the project's own parser class, so OpenSSL's struct of
// the same name needs the leading :: here and throughout the helpers.
struct CertFree {
  void operator()(::X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<::X509, CertFree>;

// Returns an owning handle. Tests borrow keys from shared_key instead of calling this, since
// generating an RSA key is slow.
Pkey rsa_key(unsigned bits = 2048) { return Pkey(EVP_RSA_gen(bits)); }

// Takes over the memory BIO: cert_pem, pkcs8_pem and pkcs1_pem hand theirs in as their last step
// and do not touch or free it afterwards.
std::string bio_text(BIO* bio) { return test_support::take_bio_text(bio); }

// Encodes in two passes: i2d_X509 with a null output returns the length, then the second call
// fills a buffer of exactly that size. The result is what the parser under test gets as input.
Bytes cert_der(::X509* x) {
  const int n = i2d_X509(x, nullptr);
  Bytes out(static_cast<std::size_t>(n));
  // i2d_X509 advances the pointer it is given past the bytes written, so it gets a separate
  // variable rather than the vector's own pointer.
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

std::string cert_pem(::X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  return bio_text(bio);
}

// Converts through big-endian bytes, most significant first: the bytes 01 02 become 258. A BIGNUM
// of zero has no bytes at all, so the import is skipped and the result keeps its initial 0.
Int bn_to_int(const BIGNUM* b) {
  Bytes v(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, v.data());
  Int out;
  if (!v.empty()) boost::multiprecision::import_bits(out, v.begin(), v.end(), 8, true);
  return out;
}

// Reads one RSA number by its OpenSSL parameter name. Because b starts as null, OpenSSL allocates
// the BIGNUM and this function must free it; the clearing variant wipes the memory first, as the
// value may be a private part of the key.
Int key_param(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &b), 1) << name;
  Int out = bn_to_int(b);
  BN_clear_free(b);
  return out;
}

std::string oid_text(const ASN1_OBJECT* o) {
  char buf[128];
  OBJ_obj2txt(buf, sizeof buf, o, 1);
  return buf;
}

// Builds the value the parser's subject and issuer are compared with: raw string contents keyed by
// dotted OID, without any character set conversion. An attribute type that occurs more than once
// keeps its last value, because later entries overwrite earlier ones.
X509Name name_map(const X509_NAME* name) {
  X509Name out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    const auto* d = ASN1_STRING_get0_data(s);
    out[oid_text(X509_NAME_ENTRY_get_object(e))] = Bytes(d, d + ASN1_STRING_length(s));
  }
  return out;
}

X509::Time asn1_time(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  // timegm reads the fields as UTC. mktime would apply the local time zone and make the
  // comparisons depend on where the tests run.
  return X509::Time(std::chrono::seconds(timegm(&tm)));
}

X509::Time utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// Creates an extension from OpenSSL's configuration text and appends it. Values such as "hash" and
// "keyid:always" are computed from the context, so x must already have its public key, and the
// issuer its subject key identifier, before this is called.
void add_ext(::X509* x, ::X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  // Position -1 appends. X509_add_ext stores a copy, so the extension made above is still owned
  // here and has to be freed.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Recipe for make_cert. The defaults give a version-3 certificate with a CN and a subject key
// identifier, valid from an hour ago until a day from now; tests change just the fields they are
// about.
struct CertParams {
  std::string cn = "test";
  std::string org;                      // optional O attribute
  // Null leaves the extension out altogether, which is a different case from an explicit
  // "CA:FALSE".
  const char* basic_constraints = nullptr;  // e.g. "critical,CA:TRUE"
  bool key_ids = true;                  // SKI (and AKI when issued by another)
  const EVP_MD* md = EVP_sha256();
  // In seconds; ignored for an end of the range whose text field below is set.
  long not_before = -3600, not_after = 86400;  // offsets from now
  const char* not_before_text = nullptr;       // or fixed ASN.1 time texts
  const char* not_after_text = nullptr;
  bool v1 = false;  // no version field, no extensions
  long serial = 7;
};

// A certificate for `key`, signed by `issuer_key` under `issuer` (self-signed
// when issuer is null).
Cert make_cert(const CertParams& s, EVP_PKEY* key, ::X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr) {
  Cert x(X509_new());
  // The encoded version counts from zero: 2 means version 3, which extensions need, and 0 means
  // version 1, which DER leaves out as the default value.
  X509_set_version(x.get(), s.v1 ? 0 : 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), s.serial);
  // The length of the text picks the encoding: 13 characters such as "491231235959Z" give a
  // UTCTime with a two-digit year, 15 characters give a GeneralizedTime with four. Tests use this
  // to reach both of the parser's time formats.
  if (s.not_before_text)
    ASN1_TIME_set_string(X509_getm_notBefore(x.get()), s.not_before_text);
  else
    X509_gmtime_adj(X509_getm_notBefore(x.get()), s.not_before);
  if (s.not_after_text)
    ASN1_TIME_set_string(X509_getm_notAfter(x.get()), s.not_after_text);
  else
    X509_gmtime_adj(X509_getm_notAfter(x.get()), s.not_after);
  // Has to come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(x.get(), key);
  // This pointer refers to the name inside the certificate, so the entries added below change the
  // certificate directly and nothing has to be stored back or freed.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!s.org.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.org.c_str()), -1,
                               -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1,
                             0);
  // Copies the name as it is now, so for a self-signed certificate the subject must be complete by
  // this point or issuer and subject would differ.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  ::X509* iss = issuer ? issuer : x.get();
  if (!s.v1) {
    if (s.basic_constraints) add_ext(x.get(), iss, NID_basic_constraints, s.basic_constraints);
    if (s.key_ids) {
      add_ext(x.get(), iss, NID_subject_key_identifier, "hash");
      // Copies the issuer's subject key identifier, and with "always" fails if the issuer has
      // none. Issuers passed in together with key_ids must therefore have been made with key_ids
      // too. Self-signed certificates get no authority key identifier.
      if (issuer) add_ext(x.get(), iss, NID_authority_key_identifier, "keyid:always");
    }
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // leave it invalid.
  X509_sign(x.get(), issuer_key ? issuer_key : key, s.md);
  return x;
}

// The process id in the file name keeps test runs that happen at the same time from overwriting
// each other's file. The caller removes the file.
std::string write_temp(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// Expects `f` to throw E with exactly `text` (or, when `prefix`, starting with it).
template <typename E, typename F>
void expect_error(F&& f, const std::string& text, bool prefix = false) {
  try {
    // An exception of a type unrelated to E is not caught below; it leaves this function and fails
    // the test, so the type is checked along with the text.
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const E& e) {
    if (prefix)
      EXPECT_EQ(std::string(e.what()).substr(0, text.size()), text);
    else
      EXPECT_EQ(std::string(e.what()), text);
  }
}

// The parser's fields against what OpenSSL reports for the same DER.
void expect_agrees_with_openssl(const vantorel::X509& c, ::X509* x) {
  // The input bytes must be kept unchanged, since the fingerprint and the PEM form depend on them.
  EXPECT_EQ(c.bytes, cert_der(x));
  unsigned char* tbs = nullptr;
  // Encodes the to-be-signed part afresh from OpenSSL's parsed fields. The buffer is allocated by
  // OpenSSL because tbs starts as null, hence OPENSSL_free below. The parser's data must equal it,
  // header included, as that is what the signature is computed over.
  const int tbs_len = i2d_re_X509_tbs(x, &tbs);
  EXPECT_EQ(c.data, Bytes(tbs, tbs + tbs_len));
  OPENSSL_free(tbs);

  EXPECT_EQ(c.subject, name_map(X509_get_subject_name(x)));
  EXPECT_EQ(c.issuer, name_map(X509_get_issuer_name(x)));
  EXPECT_EQ(c.notBefore, asn1_time(X509_get0_notBefore(x)));
  EXPECT_EQ(c.notAfter, asn1_time(X509_get0_notAfter(x)));
  // EXFLAG_CA is OpenSSL's own reading of the basic constraints extension, so a certificate
  // without the extension must give false on both sides.
  EXPECT_EQ(c.check_ca(), (X509_get_extension_flags(x) & EXFLAG_CA) != 0);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_EQ(c.serial_number, bn_to_int(serial));
  BN_free(serial);

  // The get0 calls here and below return pointers into the certificate, so they are not freed. The
  // parser keeps key identifiers as hex text, and an absent extension must leave the field unset
  // rather than empty.
  const ::ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
  if (ski)
    EXPECT_EQ(c.SKI, bh2u(ByteSpan(ASN1_STRING_get0_data(ski), static_cast<std::size_t>(ASN1_STRING_length(ski)))));
  else
    EXPECT_FALSE(c.SKI);
  const ::ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x);
  if (aki)
    EXPECT_EQ(c.AKI, bh2u(ByteSpan(ASN1_STRING_get0_data(aki), static_cast<std::size_t>(ASN1_STRING_length(aki)))));
  else
    EXPECT_FALSE(c.AKI);

  // A certificate names its signature algorithm twice: outside the signed part, read here, and
  // inside it, read further down. The parser keeps both, so each is compared with its own source.
  const ::ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(&sig, &outer, x);
  EXPECT_EQ(c.signature, Bytes(sig->data, sig->data + sig->length));
  const ASN1_OBJECT* outer_oid = nullptr;
  X509_ALGOR_get0(&outer_oid, nullptr, nullptr, outer);
  EXPECT_EQ(c.cert_sig_algo, oid_text(outer_oid));
  const ASN1_OBJECT* inner_oid = nullptr;
  X509_ALGOR_get0(&inner_oid, nullptr, nullptr, X509_get0_tbs_sigalg(x));
  EXPECT_EQ(c.sig_algo, oid_text(inner_oid));

  // The fingerprint is SHA-1 over the complete DER encoding, signature included. It is also the
  // key of the table that load_certificates builds.
  unsigned char fp[EVP_MAX_MD_SIZE];
  unsigned int fp_len = 0;
  X509_digest(x, EVP_sha1(), fp, &fp_len);
  EXPECT_EQ(c.getFingerprint(), Bytes(fp, fp + fp_len));

  // The two kinds of public key exclude each other in the parser: an RSA key sets modulus and
  // exponent and leaves ec_public_key unset, any other key handled here does the reverse.
  EVP_PKEY* key = X509_get0_pubkey(x);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    EXPECT_EQ(c.modulus, key_param(key, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(c.exponent, key_param(key, OSSL_PKEY_PARAM_RSA_E));
    EXPECT_FALSE(c.ec_public_key);
  } else {
    EXPECT_FALSE(c.modulus);
    const X509_PUBKEY* xpk = X509_get_X509_PUBKEY(x);
    const unsigned char* pk = nullptr;
    int pk_len = 0;
    // Yields the contents of the key's BIT STRING without decoding the point, which is the raw
    // form the parser is expected to store.
    X509_PUBKEY_get0_param(nullptr, &pk, &pk_len, nullptr, xpk);
    EXPECT_EQ(c.ec_public_key, Bytes(pk, pk + pk_len));
  }
}

Bytes md_digest(const EVP_MD* md, ByteSpan data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// Joins the fixed DER header of a DigestInfo and the digest. The header already states the
// digest's length, so plain appending gives valid DER as long as the digest is of the matching
// kind. N is a parameter because header lengths differ between algorithms.
template <std::size_t N>
Bytes digest_info(const std::array<std::uint8_t, N>& prefix, const Bytes& digest) {
  Bytes out(prefix.begin(), prefix.end());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// The prefix for a certificate signature algorithm OID.
Bytes prefixed_digest(const std::string& algo, ByteSpan data) {
  // Verification needs the digest that the certificate's own algorithm names, so the OID picks
  // both header and hash. An OID outside these four fails the test and returns no bytes.
  if (algo == ALGO_RSA_SHA1) return digest_info(PREFIX_RSA_SHA1, md_digest(EVP_sha1(), data));
  if (algo == ALGO_RSA_SHA256) return digest_info(PREFIX_RSA_SHA256, md_digest(EVP_sha256(), data));
  if (algo == ALGO_RSA_SHA384) return digest_info(PREFIX_RSA_SHA384, md_digest(EVP_sha384(), data));
  if (algo == ALGO_RSA_SHA512) return digest_info(PREFIX_RSA_SHA512, md_digest(EVP_sha512(), data));
  ADD_FAILURE() << "unexpected algorithm " << algo;
  return {};
}

// Requires an RSA certificate: modulus and exponent are optional fields and are dereferenced
// without a check.
RSAKey public_key_of(const vantorel::X509& c) { return RSAKey(*c.modulus, *c.exponent); }

// PKCS#1 v1.5 type-1 signature of raw bytes by OpenSSL (no DigestInfo added).
Bytes openssl_sign_raw(EVP_PKEY* key, ByteSpan data) {
  // No signature digest is set on the context, so OpenSSL pads and signs exactly the bytes given.
  // This makes it possible to sign a DigestInfo in a form OpenSSL would not build itself, such as
  // the one without NULL parameters.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  std::size_t len = 0;
  // A null output only asks for the largest possible signature length; the second call signs and
  // sets the real length, to which the buffer is then trimmed.
  EVP_PKEY_sign(ctx, nullptr, &len, data.data(), data.size());
  Bytes out(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx, out.data(), &len, data.data(), data.size()), 1);
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

bool openssl_verify(EVP_PKEY* key, const EVP_MD* md, ByteSpan sig, ByteSpan msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key);
  const int rc = EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size());
  EVP_MD_CTX_free(ctx);
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and may return a negative value on
  // error, so testing for non-zero would count an error as a valid signature.
  return rc == 1;
}

// Passes the numbers in the order n, e, d, p, q, d mod (p-1), d mod (q-1), inverse of q mod p. The
// elements returned by parse_private_key follow the same order.
RSAKey private_key_of(EVP_PKEY* key) {
  return RSAKey(key_param(key, OSSL_PKEY_PARAM_RSA_N), key_param(key, OSSL_PKEY_PARAM_RSA_E),
                key_param(key, OSSL_PKEY_PARAM_RSA_D), key_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
                key_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2), key_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                key_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), key_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
}

// Keys are slow to make: share a few across tests.
EVP_PKEY* shared_key(int which) {
  // Made on the first call and owned here for the rest of the process, so callers must not free
  // the pointer. Valid indexes are 0 to 2. Tests rely on the sizes: index 2 must stay 1024 bits
  // for the 117-byte padding limit and for the BIT STRING marker searched for in the truncation
  // test.
  static Pkey keys[3] = {rsa_key(2048), rsa_key(2048), rsa_key(1024)};
  return keys[which].get();
}

// ---------------------------------------------------------------------------
// Certificates

struct ChainCase {
  // Becomes the test name suffix, where googletest accepts just letters, digits and underscores.
  const char* name;
  const EVP_MD* root_md;
  const EVP_MD* intermediate_md;
  const EVP_MD* leaf_md;
};

class X509Chain : public ::testing::TestWithParam<ChainCase> {};

// Builds a three-level chain, parses each certificate, compares every parsed field with OpenSSL
// and then follows the chain the way a verifier would: by key identifier and by signature.
TEST_P(X509Chain, FieldsAgreeWithOpenSSLAndSignaturesVerify) {
  const ChainCase& k = GetParam();
  EVP_PKEY* root_key = shared_key(0);
  EVP_PKEY* int_key = shared_key(1);
  EVP_PKEY* leaf_key = shared_key(2);
  CertParams rs;
  rs.cn = "Test Root CA";
  rs.org = "Vantorel Test";
  rs.basic_constraints = "critical,CA:TRUE";
  rs.md = k.root_md;
  // The largest value that fits four DER bytes without a leading zero byte, as the top bit of 0x7f
  // is clear.
  rs.serial = 0x7fffffff;
  const Cert root = make_cert(rs, root_key);
  CertParams is;
  is.cn = "Test Intermediate";
  is.basic_constraints = "CA:TRUE,pathlen:0";
  is.md = k.intermediate_md;
  // The chain has to be made from the top down, because each certificate copies its issuer's
  // subject name and key identifier.
  const Cert inter = make_cert(is, int_key, root.get(), root_key);
  CertParams ls;
  ls.cn = "*.shop.example";
  ls.basic_constraints = "CA:FALSE";
  ls.md = k.leaf_md;
  const Cert leaf = make_cert(ls, leaf_key, inter.get(), int_key);

  const vantorel::X509 r(cert_der(root.get())), i(cert_der(inter.get())), l(cert_der(leaf.get()));
  expect_agrees_with_openssl(r, root.get());
  expect_agrees_with_openssl(i, inter.get());
  expect_agrees_with_openssl(l, leaf.get());

  EXPECT_TRUE(r.check_ca());
  EXPECT_TRUE(i.check_ca());
  EXPECT_FALSE(l.check_ca());
  EXPECT_EQ(l.get_common_name(), "*.shop.example");
  EXPECT_EQ(r.serial_number, 0x7fffffff);
  // Key ids link each certificate to its issuer.
  EXPECT_EQ(l.get_issuer_keyID(), i.get_keyID());
  EXPECT_EQ(i.get_issuer_keyID(), r.get_keyID());
  EXPECT_NE(l.get_keyID(), i.get_keyID());
  EXPECT_NO_THROW(l.check_date());

  // Each signature verifies with the issuer's key over the TBS bytes and
  // fails when the signed part or the signature is altered.
  const std::pair<const vantorel::X509*, const vantorel::X509*> links[] = {{&l, &i}, {&i, &r}, {&r, &r}};
  for (const auto& [child, parent] : links) {
    const auto [algo, sig, data] = child->get_signature();
    const RSAKey key = public_key_of(*parent);
    EXPECT_TRUE(key.verify(sig, prefixed_digest(algo, data))) << child->get_common_name();
    Bytes bad_data = data;
    // One flipped bit in the middle of the signed part changes the digest, so the expected
    // DigestInfo no longer matches what the signature holds.
    bad_data[bad_data.size() / 2] ^= 1;
    EXPECT_FALSE(key.verify(sig, prefixed_digest(algo, bad_data)));
    Bytes bad_sig = sig;
    // Flipping the last bit keeps the length, so the refusal comes from the signature's value and
    // not from a length check.
    bad_sig.back() ^= 1;
    EXPECT_FALSE(key.verify(bad_sig, prefixed_digest(algo, data)));
  }
  // Not signed by the wrong key.
  const auto [algo, sig, data] = l.get_signature();
  // The root and intermediate keys are both 2048 bits, so the signature has the right length for
  // the root key and the refusal cannot come from a size mismatch.
  EXPECT_FALSE(public_key_of(r).verify(sig, prefixed_digest(algo, data)));
}

// Taken together the three cases use each of the four digests in at least two positions of the
// chain. The function at the end makes the case name part of the test name.
INSTANTIATE_TEST_SUITE_P(Digests, X509Chain,
                         ::testing::Values(ChainCase{"sha256_sha384_sha512", EVP_sha256(), EVP_sha384(), EVP_sha512()},
                                           ChainCase{"sha1_sha256_sha1", EVP_sha1(), EVP_sha256(), EVP_sha1()},
                                           ChainCase{"sha512_sha1_sha384", EVP_sha512(), EVP_sha1(), EVP_sha384()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares the OID constants with OpenSSL's object table. prefixed_digest picks its hash by
// comparing against them, so a wrong digit would make valid certificates look like ones with an
// unknown algorithm.
TEST(X509, SignatureAlgorithmOidsMatchOpenSSL) {
  const std::pair<std::string_view, int> table[] = {
      {ALGO_RSA_SHA1, NID_sha1WithRSAEncryption},   {ALGO_RSA_SHA256, NID_sha256WithRSAEncryption},
      {ALGO_RSA_SHA384, NID_sha384WithRSAEncryption}, {ALGO_RSA_SHA512, NID_sha512WithRSAEncryption},
      {ALGO_ECDSA_SHA256, NID_ecdsa_with_SHA256},    {OID_EC_PUBLIC_KEY, NID_X9_62_id_ecPublicKey},
      {OID_RSA_ENCRYPTION, NID_rsaEncryption},       {OID_COMMON_NAME, NID_commonName},
      {OID_BASIC_CONSTRAINTS, NID_basic_constraints}, {OID_SUBJECT_KEY_IDENTIFIER, NID_subject_key_identifier},
      {OID_AUTHORITY_KEY_IDENTIFIER, NID_authority_key_identifier},
  };
  for (const auto& [oid, nid] : table) EXPECT_EQ(oid, oid_text(OBJ_nid2obj(nid))) << nid;
}

TEST(X509, EcCertificateKeepsRawKeyBits) {
  const auto t = test_support::make_test_certificate("ec.example");
  const vantorel::X509 c(t.der);
  BIO* bio = BIO_new_mem_buf(t.cert_pem.data(), static_cast<int>(t.cert_pem.size()));
  // OpenSSL reads the PEM form while the parser was given the DER form, so the comparison also
  // shows that both forms hold the same certificate.
  Cert x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  expect_agrees_with_openssl(c, x.get());
  EXPECT_EQ(c.get_common_name(), "ec.example");
  EXPECT_EQ(c.cert_sig_algo, ALGO_ECDSA_SHA256);
  ASSERT_TRUE(c.ec_public_key);
  // One format byte and two 32-byte coordinates: 1 + 32 + 32 = 65. The format byte 0x04, checked
  // next, marks an uncompressed point.
  EXPECT_EQ(c.ec_public_key->size(), 65u);  // uncompressed P-256 point
  EXPECT_EQ((*c.ec_public_key)[0], 0x04);
  EXPECT_FALSE(c.check_ca());
}

// Covers a missing extension, the default value and the explicit one, each with and without the
// critical flag. The flag changes the layout, since it adds a BOOLEAN before the extension's
// value, but must not change the answer.
TEST(X509, BasicConstraintsDecideTheCaFlag) {
  const struct {
    const char* ext;
    bool ca;
  } table[] = {
      {nullptr, false},
      {"CA:FALSE", false},
      {"critical,CA:FALSE", false},
      {"CA:TRUE", true},
      {"critical,CA:TRUE", true},
      {"critical,CA:TRUE,pathlen:3", true},
  };
  for (const auto& row : table) {
    CertParams s;
    s.basic_constraints = row.ext;
    const Cert x = make_cert(s, shared_key(2));
    const vantorel::X509 c(cert_der(x.get()));
    // The message needs a substitute for the row without an extension, because a null char pointer
    // must not be streamed.
    EXPECT_EQ(c.check_ca(), row.ca) << (row.ext ? row.ext : "(none)");
    EXPECT_EQ(c.check_ca(), (X509_get_extension_flags(x.get()) & EXFLAG_CA) != 0);
  }
}

// A certificate without key identifiers still needs an id for the issuer lookup, so one is derived
// from its names: the subject for its own id, the issuer for its parent's.
TEST(X509, KeyIdsFallBackToNames) {
  // A version-1 self-issued root (no version field, no extensions) and a
  // version-3 certificate without key identifiers issued by it.
  CertParams rs;
  rs.cn = "Old Root";
  rs.org = "Org";
  rs.v1 = true;
  const Cert root = make_cert(rs, shared_key(0));
  CertParams ls;
  ls.cn = "leaf";
  ls.key_ids = false;
  const Cert leaf = make_cert(ls, shared_key(2), root.get(), shared_key(0));
  const vantorel::X509 r(cert_der(root.get())), l(cert_der(leaf.get()));
  expect_agrees_with_openssl(r, root.get());
  expect_agrees_with_openssl(l, leaf.get());
  EXPECT_FALSE(r.SKI);
  EXPECT_FALSE(l.AKI);
  EXPECT_EQ(r.get_keyID(), r.get_issuer_keyID());  // self-issued root matches itself
  // The two ids come from different certificates, the leaf's issuer name and the root's subject
  // name. They agree because both names have the same attributes, and this is what lets a chain be
  // followed without identifiers.
  EXPECT_EQ(l.get_issuer_keyID(), r.get_keyID());
  EXPECT_NE(l.get_keyID(), r.get_keyID());
  // A different name gives a different id; the id never looks like a hex SKI.
  EXPECT_NE(name_keyID({{"2.5.4.3", {'a'}}}), name_keyID({{"2.5.4.3", {'b'}}}));
  // The same value under another attribute type must change the id too, so the OID has to be part
  // of what is hashed or joined and not just the text.
  EXPECT_NE(name_keyID({{"2.5.4.3", {'a'}}}), name_keyID({{"2.5.4.10", {'a'}}}));
  // Real key identifiers are stored as hex and share the keys of one table with name ids, so a
  // name id that could pass for hex might be taken for another certificate's identifier.
  EXPECT_FALSE(is_hex_str(r.get_keyID()));
}

TEST(X509, CommonNameUnknownWithoutOne) {
  // Built by hand because make_cert adds a CN to every certificate. The subject here has an
  // organization alone.
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 60);
  X509_set_pubkey(x.get(), shared_key(2));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("only org"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_sign(x.get(), shared_key(2), EVP_sha256());
  EXPECT_EQ(vantorel::X509(cert_der(x.get())).get_common_name(), "unknown");
}

TEST(X509, ValidityTimesAndDateChecks) {
  const struct {
    const char* not_before;
    const char* not_after;
    X509::Time want_before, want_after;
  } table[] = {
      // Two-digit years 00..68 are 20xx, 69..99 are 19xx.
      {"491231235959Z", "500101000000Z", utc(2049, 12, 31, 23, 59, 59), utc(2050, 1, 1)},
      {"690101000000Z", "680229120000Z", utc(1969, 1, 1), utc(2068, 2, 29, 12)},
      {"19991231235959Z", "20991231235959Z", utc(1999, 12, 31, 23, 59, 59), utc(2099, 12, 31, 23, 59, 59)},
      {"000229010203Z", "21060207062816Z", utc(2000, 2, 29, 1, 2, 3), utc(2106, 2, 7, 6, 28, 16)},
  };
  // The dates include 29 February in 2000 and 2068 and, with 2106-02-07 06:28:16, the moment 2^32
  // seconds after 1970, which a 32-bit time would wrap to zero.
  for (const auto& row : table) {
    CertParams s;
    s.cn = "dates";
    s.not_before_text = row.not_before;
    s.not_after_text = row.not_after;
    const Cert x = make_cert(s, shared_key(2));
    const vantorel::X509 c(cert_der(x.get()));
    EXPECT_EQ(c.notBefore, row.want_before) << row.not_before;
    EXPECT_EQ(c.notAfter, row.want_after) << row.not_after;
  }

  CertParams s;
  s.cn = "shop";
  s.not_before_text = "20300101000000Z";
  // A two-digit year below 69, so this is 2049. The range of this certificate mixes both
  // encodings, with GeneralizedTime for its start.
  s.not_after_text = "491231235959Z";
  const vantorel::X509 c(cert_der(make_cert(s, shared_key(2)).get()));
  // The start is inclusive, the end exclusive: the first second of 2030 is accepted and so is
  // 23:59:58 on the last day, while 23:59:59, the notAfter value itself, already counts as
  // expired.
  EXPECT_NO_THROW(c.check_date(utc(2030, 1, 1)));
  EXPECT_NO_THROW(c.check_date(utc(2049, 12, 31, 23, 59, 58)));
  expect_error<CertificateError>([&] { c.check_date(utc(2029, 12, 31, 23, 59, 59)); },
                                 "Certificate has not entered its valid date range. (shop)");
  expect_error<CertificateError>([&] { c.check_date(utc(2049, 12, 31, 23, 59, 59)); },
                                 "Certificate (shop) has expired (at 2049-12-31 23:59:59 UTC).");
  expect_error<CertificateError>([&] { c.check_date(); }, "Certificate has not entered its valid date range. (shop)");
  EXPECT_EQ(format_utc_time(utc(2001, 2, 3, 4, 5, 6)), "2001-02-03 04:05:06");
}

TEST(X509, MalformedTimesAreRefused) {
  // Replace notAfter's text in the DER with an invalid one of the same length.
  CertParams s;
  s.not_before_text = "300101000000Z";
  s.not_after_text = "310101000000Z";
  const Bytes der = cert_der(make_cert(s, shared_key(2)).get());
  const std::string good = "310101000000Z";
  // The first match is notAfter, since notBefore comes earlier in the DER but holds a different
  // year.
  const auto at = std::search(der.begin(), der.end(), good.begin(), good.end());
  ASSERT_NE(at, der.end());
  // In order: month 13, day 32, a digit in place of the final Z, a letter among the digits, and
  // hour 24. Equal length keeps all enclosing DER lengths correct, so the error can come from the
  // time text alone.
  for (const std::string bad : {"311301000000Z", "310132000000Z", "3101010000001", "31010100a000Z", "310101240000Z"}) {
    Bytes d = der;
    std::copy(bad.begin(), bad.end(), d.begin() + (at - der.begin()));
    EXPECT_THROW(vantorel::X509{d}, ValueError) << bad;
  }
}

// ---------------------------------------------------------------------------
// DER reader

TEST(ASN1Reader, NodesAndLengths) {
  // SEQUENCE { INTEGER 5, OCTET STRING (200 bytes, long form), NULL }
  Bytes der = {0x30, 0x81, 0xd0, 0x02, 0x01, 0x05, 0x04, 0x81, 0xc8};
  // The SEQUENCE length 0xd0 is 208: 3 bytes of INTEGER, 3 of OCTET STRING header, 200 of contents
  // and 2 of NULL. The SEQUENCE's own header adds 3 more, for 211 in total.
  der.insert(der.end(), 200, 0xab);
  der.insert(der.end(), {0x05, 0x00});
  ASSERT_EQ(der.size(), 0xd0u + 3);
  const ASN1_Node a(der);
  const auto root = a.root();
  // A node is three offsets: its tag, its first content byte and its last content byte, the last
  // inclusive. The root starts at 0, its contents at 3, and they end at 210, or 0xd2.
  EXPECT_EQ(root, (ASN1_Node::Node{0, 3, 0xd2}));
  const auto i = a.first_child(root);
  EXPECT_EQ(i, (ASN1_Node::Node{3, 5, 5}));
  EXPECT_EQ(a.get_value_of_type(i, ASN1_TAG_INTEGER), Bytes{5});
  const auto o = a.next_node(i);
  // The OCTET STRING header takes offsets 6 to 8, so its contents start at 9 and end at 208: 208 -
  // 9 + 1 = 200.
  EXPECT_EQ(o.ixf, 9u);
  EXPECT_EQ(o.length(), 200u);
  const auto n = a.next_node(o);
  // The NULL has its tag at 209, its first content offset at 211 and its last at 210. The last
  // lying one before the first is how an empty node is represented.
  EXPECT_EQ(n.length(), 0u);
  EXPECT_TRUE(a.get_value(n).empty());
  EXPECT_EQ(a.get_all(n), (Bytes{0x05, 0x00}));
  EXPECT_TRUE(ASN1_Node::is_child_of(n, root));
  EXPECT_FALSE(ASN1_Node::is_child_of(root, i));
  EXPECT_EQ(a.get_children(root).size(), 3u);
  EXPECT_EQ(a.get_sequence().size(), 3u);
  // The next header would start at offset 211, which is the size of the input.
  EXPECT_THROW(a.next_node(n), IndexError);  // nothing after the end

  expect_error<TypeError>([&] { a.first_child(i); }, "Can only open constructed types.");
  expect_error<TypeError>([&] { a.get_value_of_type(i, ASN1_TAG_OCTET_STRING); }, "Wrong type:", true);
}

TEST(ASN1Reader, BadLengthsAreRefused) {
  const struct {
    const char* name;
    Bytes der;
  } table[] = {
      {"empty", {}},
      {"tag only", {0x30}},
      {"short form past end", {0x04, 0x03, 0x01, 0x02}},
      {"long form past end", {0x04, 0x81, 0x05, 0x01}},
      {"length bytes missing", {0x04, 0x82, 0x01}},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}},
      {"nine length bytes", {0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"huge length", {0x04, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}},
      {"length wraps the size", {0x04, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf6, 0x00}},
  };
  // The last row is built for overflow: its header is 10 bytes and its length is 2^64 - 10, so
  // adding the two in 64 bits gives 0, which a plain comparison with the input size would accept.
  // Nine length bytes do not fit 64 bits at all.
  for (const auto& row : table) {
    const ASN1_Node a(row.der);
    // Constructing the reader examines nothing; the length check happens when the root is asked
    // for.
    EXPECT_THROW(a.root(), IndexError) << row.name;
  }
  // A child that runs past its parent's end, though inside the input.
  const Bytes der = {0x30, 0x02, 0x04, 0x03, 0x01, 0x02, 0x03};
  const ASN1_Node a(der);
  // The parent's contents are offsets 2 and 3, while the child at 2 claims contents from 4 to 6.
  // Offset 6 is still inside the input, so a check against the input's end alone would let the
  // child through.
  EXPECT_THROW(a.first_child(a.root()), IndexError);
  EXPECT_THROW(a.get_children(a.root()), IndexError);
  // An empty constructed node has no children.
  const Bytes empty = {0x30, 0x00};
  EXPECT_THROW(ASN1_Node(empty).first_child(ASN1_Node(empty).root()), IndexError);
}

TEST(ASN1Reader, ObjectIdentifiers) {
  const struct {
    const char* hex;
    const char* oid;
  } table[] = {
      {"2a864886f70d01010b", "1.2.840.113549.1.1.11"},
      {"2a8648ce3d040302", "1.2.840.10045.4.3.2"},
      {"550403", "2.5.4.3"},
      {"551d23", "2.5.29.35"},
      {"2b0e03021a", "1.3.14.3.2.26"},
      {"00", "0.0"},
      {"2a81808080808080808001", "1.2.9223372036854775809"},
      {"2a8180808080808080808001", "1.2.1180591620717411303425"},  // an arc above 64 bits
  };
  // Each arc is base 128 with the high bit meaning that more follows: 86 48 is 6 * 128 + 72 = 840.
  // The first byte holds two arcs, 0x2a = 42 = 40 * 1 + 2. The two long rows are 2^63 + 1 and 2^70
  // + 1, so arcs need more than machine integers.
  for (const auto& row : table) EXPECT_EQ(decode_OID(bfh(row.hex)), row.oid) << row.hex;
  EXPECT_THROW(decode_OID({}), IndexError);
  // The last byte has its high bit set, so the arc is unfinished. The two lines below do the same
  // after enough bytes to reach large values.
  EXPECT_THROW(decode_OID(bfh("2a86")), IndexError);
  EXPECT_THROW(decode_OID(bfh("2a81808080808080808080")), IndexError);
  EXPECT_THROW(decode_OID(bfh("2a818080808080808080808080")), IndexError);
}

TEST(X509, TruncatedOrAlteredCertificatesFailWithReaderErrors) {
  CertParams s;
  s.basic_constraints = "critical,CA:TRUE";
  s.cn = "trunc";
  const Bytes der = cert_der(make_cert(s, shared_key(2)).get());
  // The outer SEQUENCE states the full length, so each proper prefix, including the empty one,
  // runs past the end of its input and must give IndexError rather than a partly filled
  // certificate.
  for (std::size_t n = 0; n < der.size(); ++n) {
    const Bytes cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(vantorel::X509{cut}, IndexError) << n;
  }
  // Every single-byte change either parses or fails with one of the
  // reader's errors (never anything else).
  std::size_t refused = 0;
  for (std::size_t i = 0; i < der.size(); ++i) {
    // Flips the lowest bit, the highest bit and all bits. The highest one matters most for length
    // bytes, where it switches between short and long form.
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes d = der;
      d[i] ^= flip;
      try {
        vantorel::X509 c(d);
      } catch (const TypeError&) {
        ++refused;
      } catch (const IndexError&) {
        ++refused;
      } catch (const ValueError&) {
        ++refused;
      }
    }
  }
  // Makes sure the loop met the error paths; a parser that accepted every change would pass the
  // loop itself.
  EXPECT_GT(refused, 0u);
  // An RSA key whose BIT STRING has unused bits is refused (the SPKI BIT
  // STRING of a 1024-bit key starts 03 81 8d 00 30).
  const Bytes marker = {0x03, 0x81, 0x8d, 0x00, 0x30};
  auto at = std::search(der.begin(), der.end(), marker.begin(), marker.end());
  ASSERT_NE(at, der.end());
  Bytes d = der;
  // The marker is the tag, two length bytes and then the count of unused bits, so offset 3 is that
  // count. The length stays the same and nothing else in the certificate is disturbed.
  d[static_cast<std::size_t>(at - der.begin()) + 3] = 0x01;
  expect_error<TypeError>([&] { vantorel::X509 c(d); }, "no padding");
}

// ---------------------------------------------------------------------------
// PEM

TEST(Pem, RoundTripsAndMatchesOpenSSLLayout) {
  // 48 bytes fill exactly one line of 64 base64 characters, so 47, 48 and 49 lie around the line
  // break. Sizes 0 to 3 cover an empty body and each amount of = padding.
  for (std::size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 96u, 1000u}) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string text = pem(payload, "TEST DATA");
    EXPECT_EQ(dePem(text, "TEST DATA"), payload) << size;
    EXPECT_TRUE(pemSniff(text, "TEST DATA"));
    EXPECT_FALSE(pemSniff(text, "OTHER"));
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 64u);
    EXPECT_EQ(text.back(), '\n');
  }
  const Cert x = make_cert(CertParams{}, shared_key(2));
  // Compares the whole text, so the line width, the marker lines and the final newline must all be
  // the ones OpenSSL writes.
  EXPECT_EQ(pem(cert_der(x.get()), "CERTIFICATE"), cert_pem(x.get()));
}

TEST(Pem, ListsSkipTextBetweenBlocks) {
  const Bytes a = {1, 2, 3}, b = {4, 5}, c = {0xff};
  const std::string text = "# bundle\n" + pem(a, "CERTIFICATE") + "comment line\n" + pem(b, "OTHER") +
                           "Subject: x\r\n" + pem(b, "CERTIFICATE") + "\n\n" + pem(c, "CERTIFICATE") + "trailer";
  // Results come in file order and blocks with other labels are passed over. The text between
  // blocks includes a CRLF line, and the trailer has no newline, so neither may upset the search.
  EXPECT_EQ(dePemList(text, "CERTIFICATE"), (std::vector<Bytes>{a, b, c}));
  EXPECT_EQ(dePemList(text, "OTHER"), (std::vector<Bytes>{b}));
  EXPECT_TRUE(dePemList(text, "MISSING").empty());
  // With several matching blocks the first one wins.
  EXPECT_EQ(dePem(text, "CERTIFICATE"), a);
  // Line breaks, blanks and other characters outside the alphabet are ignored.
  EXPECT_EQ(dePem("-----BEGIN X-----\r\n AQ\tID *\n-----END X-----", "X"), (Bytes{1, 2, 3}));
}

TEST(Pem, ErrorTexts) {
  const std::string block = pem(Bytes{1, 2, 3, 4}, "CERTIFICATE");
  const std::string unterminated = "-----BEGIN CERTIFICATE-----\nAQIDBA==\n";
  expect_error<ValueError>([&] { dePem("no block here", "CERTIFICATE"); }, "Missing PEM prefix");
  expect_error<ValueError>([&] { dePem(block, "PRIVATE KEY"); }, "Missing PEM prefix");
  expect_error<ValueError>([&] { dePem(unterminated, "CERTIFICATE"); }, "Missing PEM postfix");
  // One complete block before the broken one does not help: the whole call fails instead of
  // returning what was read so far.
  expect_error<ValueError>([&] { dePemList(block + "text\n" + unterminated, "CERTIFICATE"); }, "Missing PEM postfix");
  // Five base64 characters leave one over after a group of four, and one character holds just 6
  // bits, too few for a byte. The list case below fails the same way with a single A.
  expect_error<ValueError>([&] { dePem("-----BEGIN X-----\nAQIDB\n-----END X-----\n", "X"); },
                           "base64 error: ", true);
  expect_error<ValueError>([&] { dePemList(block + "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n",
                                           "CERTIFICATE"); },
                           "base64 error: ", true);
}

// ---------------------------------------------------------------------------
// Private key files

std::string pkcs8_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Writes PKCS#8, labelled PRIVATE KEY, for any key type. The null cipher leaves it unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

std::string pkcs1_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Writes the older form for the key's type; for RSA that is a bare PKCS#1 RSAPrivateKey labelled
  // RSA PRIVATE KEY.
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

TEST(PrivateKeyFile, BothFormsGiveOpenSSLsNumbers) {
  EVP_PKEY* key = shared_key(2);
  // The order is that of the RSAPrivateKey structure: n, e, d, p, q, the two CRT exponents and the
  // coefficient. Comparing whole arrays therefore also catches swapped elements.
  const RSAPrivateNumbers want = {
      key_param(key, OSSL_PKEY_PARAM_RSA_N),         key_param(key, OSSL_PKEY_PARAM_RSA_E),
      key_param(key, OSSL_PKEY_PARAM_RSA_D),         key_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
      key_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2),   key_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
      key_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), key_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
  const std::string p8 = pkcs8_pem(key), p1 = pkcs1_pem(key);
  ASSERT_TRUE(pemSniff(p8, "PRIVATE KEY"));
  ASSERT_TRUE(pemSniff(p1, "RSA PRIVATE KEY"));
  EXPECT_EQ(parse_private_key(p8), want);
  EXPECT_EQ(parse_private_key(p1), want);
  // The block may stand anywhere in the text, as key files often have lines around it.
  EXPECT_EQ(parse_private_key("some text\n" + p1 + "\nmore"), want);
}

TEST(PrivateKeyFile, ErrorTexts) {
  const std::string p8 = pkcs8_pem(shared_key(2)), p1 = pkcs1_pem(shared_key(2));
  // The version INTEGER is the first element of both structures: 30 82 LL LL 02 01 00.
  auto with_version = [](const std::string& text, const char* label) {
    Bytes der = dePem(text, label);
    // Confirms the assumed layout: four bytes of outer header, then the INTEGER's tag at 4, its
    // length at 5 and its value at 6. A shorter key with a one-byte length form would shift these
    // offsets.
    EXPECT_EQ(der[4], 0x02);
    EXPECT_EQ(der[6], 0x00);
    der[6] = 0x01;
    return pem(der, label);
  };
  expect_error<ValueError>([&] { parse_private_key(with_version(p8, "PRIVATE KEY")); },
                           "Unrecognized PKCS8 version");
  expect_error<ValueError>([&] { parse_private_key(with_version(p1, "RSA PRIVATE KEY")); },
                           "Unrecognized RSAPrivateKey version");
  // An EC key in PKCS#8 has the same label as an RSA one, so it gets past the label check and must
  // be refused by the algorithm OID inside.
  Pkey ec(EVP_EC_gen("P-256"));
  expect_error<ValueError>([&] { parse_private_key(pkcs8_pem(ec.get())); }, "Unrecognized AlgorithmIdentifier");
  expect_error<ValueError>([&] { parse_private_key(pem(Bytes{1, 2}, "EC PRIVATE KEY")); },
                           "Not a PEM private key file");
  expect_error<ValueError>([&] { parse_private_key("nothing"); }, "Not a PEM private key file");
  // A PKCS#8 wrapper whose inner RSAPrivateKey has a bad version.
  Bytes der = dePem(p8, "PRIVATE KEY");
  const Bytes inner_start = {0x04, 0x82};
  auto at = std::search(der.begin(), der.end(), inner_start.begin(), inner_start.end());
  ASSERT_NE(at, der.end());
  // The search finds the OCTET STRING that wraps the inner key, a tag, 0x82 and two length bytes.
  // Adding 4 skips these and lands on the inner SEQUENCE, which has the same 4-byte header and so
  // its version value at offset 6.
  const std::size_t inner = static_cast<std::size_t>(at - der.begin()) + 4;  // the RSAPrivateKey SEQUENCE
  ASSERT_EQ(der[inner + 4], 0x02);
  der[inner + 6] = 0x02;
  expect_error<ValueError>([&] { parse_private_key(pem(der, "PRIVATE KEY")); }, "Unrecognized RSAPrivateKey version");
  // Truncated contents fail in the reader.
  Bytes cut = dePem(p1, "RSA PRIVATE KEY");
  // The outer length still describes the full key, so half of the bytes cannot satisfy it.
  cut.resize(cut.size() / 2);
  EXPECT_THROW(parse_private_key(pem(cut, "RSA PRIVATE KEY")), IndexError);
}

// ---------------------------------------------------------------------------
// RSA

TEST(RSA, SignaturesEqualOpenSSLsForEveryDigest) {
  EVP_PKEY* key = shared_key(0);
  const RSAPrivateNumbers f = parse_private_key(pkcs1_pem(key));
  // The parsed array is in the constructor's argument order, so the elements are passed straight
  // through.
  const RSAKey k(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
  const RSAKey pub(k.n, k.e);
  EXPECT_EQ(k.key_length(), 2048u);
  // 2048 bits / 8 = 256 bytes. A signature has the full width of the modulus, even when its value
  // has leading zero bytes.
  EXPECT_EQ(k.signature_length(), 256u);
  EXPECT_TRUE(k.hasPrivateKey());
  EXPECT_FALSE(pub.hasPrivateKey());
  const std::string msg_text = "payment request bytes";
  const Bytes msg(msg_text.begin(), msg_text.end());
  const struct {
    const char* name;
    const EVP_MD* md;
    Bytes prefix;
  } table[] = {
      {"sha1", EVP_sha1(), Bytes(PREFIX_RSA_SHA1.begin(), PREFIX_RSA_SHA1.end())},
      {"sha256", EVP_sha256(), Bytes(PREFIX_RSA_SHA256.begin(), PREFIX_RSA_SHA256.end())},
      {"sha384", EVP_sha384(), Bytes(PREFIX_RSA_SHA384.begin(), PREFIX_RSA_SHA384.end())},
      {"sha512", EVP_sha512(), Bytes(PREFIX_RSA_SHA512.begin(), PREFIX_RSA_SHA512.end())},
  };
  for (const auto& row : table) {
    Bytes info = row.prefix;
    const Bytes h = md_digest(row.md, msg);
    info.insert(info.end(), h.begin(), h.end());
    const Bytes sig = k.sign(info);
    // PKCS#1 v1.5 is deterministic: the same bytes as OpenSSL's signature.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, row.md, nullptr, key);
    std::size_t len = 0;
    // With a null output this only reports the size needed; the call below it signs.
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes want(len);
    EVP_DigestSign(ctx, want.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(sig, want) << row.name;
    EXPECT_TRUE(openssl_verify(key, row.md, sig, msg)) << row.name;
    EXPECT_TRUE(pub.verify(sig, info)) << row.name;
    // Signing again gives the same signature (PKCS#1 v1.5 is deterministic).
    EXPECT_EQ(k.sign(info), sig) << row.name;
  }
  // Shows what hashAndSign does: SHA-1 of the message behind the header that includes NULL
  // parameters, then the plain sign.
  EXPECT_EQ(k.hashAndSign(msg), k.sign(digest_info(PREFIX_RSA_SHA1, md_digest(EVP_sha1(), msg))));
  EXPECT_TRUE(openssl_verify(key, EVP_sha1(), k.hashAndSign(msg), msg));
}

TEST(RSA, Sha1VerifiesInBothDigestInfoFormsAndRefusesTampering) {
  EVP_PKEY* key = shared_key(1);
  const RSAKey pub(key_param(key, OSSL_PKEY_PARAM_RSA_N), key_param(key, OSSL_PKEY_PARAM_RSA_E));
  const std::string text = "the signed part";
  const Bytes msg(text.begin(), text.end());
  const Bytes h = md_digest(EVP_sha1(), msg);
  const Bytes with_null = openssl_sign_raw(key, digest_info(PREFIX_RSA_SHA1, h));
  // The same digest behind the header without NULL parameters. Both forms exist in practice, so
  // hashAndVerify has to try both, while verify compares against the one it is given.
  const Bytes without_null = openssl_sign_raw(key, digest_info(PREFIX_RSA_SHA1_NO_NULL, h));
  ASSERT_NE(with_null, without_null);
  EXPECT_TRUE(pub.hashAndVerify(with_null, msg));
  EXPECT_TRUE(pub.hashAndVerify(without_null, msg));
  // Each form checks only against its own DigestInfo.
  EXPECT_TRUE(pub.verify(without_null, digest_info(PREFIX_RSA_SHA1_NO_NULL, h)));
  EXPECT_FALSE(pub.verify(without_null, digest_info(PREFIX_RSA_SHA1, h)));

  Bytes other = msg;
  other[0] ^= 0x20;
  EXPECT_FALSE(pub.hashAndVerify(with_null, other));
  EXPECT_FALSE(pub.hashAndVerify(without_null, other));
  // Changes the first, second, middle and last byte, so a comparison that looked at just part of
  // the signature would be noticed.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, with_null.size() / 2, with_null.size() - 1}) {
    Bytes bad = with_null;
    bad[i] ^= 0x01;
    EXPECT_FALSE(pub.hashAndVerify(bad, msg)) << i;
  }
  // Wrong lengths and values not below n are refused without computing.
  const Bytes shorter(with_null.begin() + 1, with_null.end());
  EXPECT_FALSE(pub.hashAndVerify(shorter, msg));
  Bytes longer = with_null;
  // A leading zero leaves the number the same, so the arithmetic would succeed; the length check
  // alone refuses this one.
  longer.insert(longer.begin(), 0x00);
  EXPECT_FALSE(pub.hashAndVerify(longer, msg));
  Bytes n_bytes(pub.signature_length());
  // Writes n itself, big-endian, at full signature length: the smallest value that is out of
  // range. The line after next uses all 0xff bytes, which exceed any modulus of this size.
  boost::multiprecision::export_bits(pub.n, n_bytes.begin(), 8, true);
  EXPECT_FALSE(pub.verify(n_bytes, digest_info(PREFIX_RSA_SHA1, h)));
  EXPECT_FALSE(pub.hashAndVerify(Bytes(pub.signature_length(), 0xff), msg));
  // A default-constructed key has no modulus; verifying with it answers false rather than
  // throwing.
  EXPECT_FALSE(RSAKey().verify(with_null, msg));
}

TEST(RSA, KeyErrors) {
  // A zero exponent or a zero modulus is refused on construction, while the constructor without
  // arguments is allowed to make an empty key.
  EXPECT_THROW(RSAKey(Int(35), Int(0)), ValueError);
  EXPECT_THROW(RSAKey(Int(0), Int(3)), ValueError);
  EXPECT_NO_THROW(RSAKey());
  EVP_PKEY* key = shared_key(2);
  const RSAKey pub(key_param(key, OSSL_PKEY_PARAM_RSA_N), key_param(key, OSSL_PKEY_PARAM_RSA_E));
  EXPECT_THROW(pub.sign(Bytes{1, 2, 3}), ValueError);
  EXPECT_THROW(pub.hashAndSign(Bytes{1, 2, 3}), ValueError);
  const RSAKey priv = private_key_of(key);
  // 128-byte modulus: at most 117 message bytes fit the padding.
  EXPECT_NO_THROW(priv.sign(Bytes(117, 0x5a)));
  EXPECT_THROW(priv.sign(Bytes(118, 0x5a)), ValueError);
  EXPECT_TRUE(pub.verify(priv.sign(Bytes(117, 0x5a)), Bytes(117, 0x5a)));
  // A key without the CRT numbers signs with d alone, to the same result.
  const RSAKey plain(priv.n, priv.e, priv.d);
  EXPECT_EQ(plain.sign(Bytes{9, 8, 7}), priv.sign(Bytes{9, 8, 7}));
  // Copies share the key and sign alike.
  const RSAKey copy = priv;
  EXPECT_EQ(copy.hashAndSign(Bytes{1}), priv.hashAndSign(Bytes{1}));
}

TEST(RSA, RandomSourceCheckPasses) { EXPECT_NO_THROW(check_random_source()); }

// ---------------------------------------------------------------------------
// CA bundle

TEST(CaBundle, SmallBundleSkipsBadEntries) {
  CertParams rs;
  rs.cn = "Good Root";
  rs.basic_constraints = "critical,CA:TRUE";
  const Cert good = make_cert(rs, shared_key(0));
  CertParams es;
  es.cn = "Expired Root";
  // Two hours ago to one hour ago, a range that is well formed but already over.
  es.not_before = -7200;
  es.not_after = -3600;
  const Cert expired = make_cert(es, shared_key(1));
  CertParams ns;
  ns.cn = "No Ids Root";
  // This root has no basic constraints either and is still expected in the tables, so loading does
  // not filter on the CA flag.
  ns.key_ids = false;
  const Cert no_ids = make_cert(ns, shared_key(2));
  const std::string text = "# roots\n" + cert_pem(good.get()) + "junk\n" + cert_pem(expired.get()) +
                           pem(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, "CERTIFICATE") + cert_pem(no_ids.get()) +
                           cert_pem(good.get());  // a duplicate
  const std::string path = write_temp("x509-bundle", text);
  const auto [ca_list, ca_keyID] = load_certificates(path);
  std::filesystem::remove(path);
  // The text has five blocks: the expired one and the DER that is not a certificate are dropped,
  // and the duplicate falls on the same fingerprint and key id as the first copy, leaving two.
  ASSERT_EQ(ca_list.size(), 2u);
  ASSERT_EQ(ca_keyID.size(), 2u);
  const vantorel::X509 g(cert_der(good.get())), n(cert_der(no_ids.get()));
  ASSERT_TRUE(ca_keyID.count(g.get_keyID()));
  EXPECT_EQ(ca_keyID.at(g.get_keyID()), g.getFingerprint());
  EXPECT_EQ(ca_list.at(g.getFingerprint()).get_common_name(), "Good Root");
  // Looked up by a child's issuer key id, as a chain completion does.
  ASSERT_TRUE(ca_keyID.count(n.get_issuer_keyID()));
  // The root is self-signed without identifiers, so its issuer id and its own id come from the
  // same name, and a child's issuer id would lead here as well.
  EXPECT_EQ(ca_keyID.at(n.get_issuer_keyID()), n.getFingerprint());
  // A missing bundle gives empty tables.
  const auto [old_list, old_ids] = load_certificates(path + ".missing");
  EXPECT_TRUE(old_list.empty());
  EXPECT_TRUE(old_ids.empty());
}

TEST(CaBundle, SystemBundleLoadsEveryCurrentCertificate) {
  const std::string path = "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << "no system CA bundle at " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();

  // What OpenSSL sees in the same file: every block, the ones valid now, their
  // distinct fingerprints and key ids.
  std::size_t blocks = 0;
  // Moving pos on by one after each match keeps find from returning the same block again.
  for (std::size_t pos = 0; (pos = text.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos; ++pos)
    ++blocks;
  ASSERT_GT(blocks, 50u);
  // Whole seconds, the precision of certificate times. The value is taken once and passed to
  // load_certificates below, so a certificate expiring during the test is judged the same by both
  // sides.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::set<Bytes> fingerprints;
  std::set<std::string> key_ids;
  std::size_t parsed = 0;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  // The loop ends on the first null, which means either the end of the data or a block OpenSSL
  // could not read. The comparison of parsed with blocks afterwards tells the two apart.
  while (::X509* raw = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    Cert x(raw);
    ++parsed;
    const int type = EVP_PKEY_get_base_id(X509_get0_pubkey(x.get()));
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) continue;
    // Uses the same limits as check_date: a notBefore equal to now is valid, a notAfter equal to
    // now is expired.
    if (asn1_time(X509_get0_notBefore(x.get())) > now || asn1_time(X509_get0_notAfter(x.get())) <= now) continue;
    unsigned char fp[EVP_MAX_MD_SIZE];
    unsigned int fp_len = 0;
    X509_digest(x.get(), EVP_sha1(), fp, &fp_len);
    fingerprints.insert(Bytes(fp, fp + fp_len));
    {
      char subject[256];
      X509_NAME_oneline(X509_get_subject_name(x.get()), subject, sizeof subject);
      // Adds the subject to any failure reported in this scope; otherwise a mismatch would not
      // show which certificate of the bundle caused it.
      SCOPED_TRACE(subject);
      expect_agrees_with_openssl(vantorel::X509(cert_der(x.get())), x.get());
    }
    const ::ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get());
    // Repeats the parser's rule for key ids independently: the hex identifier when there is one,
    // else the id made from the subject name.
    key_ids.insert(ski ? bh2u(ByteSpan(ASN1_STRING_get0_data(ski), static_cast<std::size_t>(ASN1_STRING_length(ski))))
                       : name_keyID(name_map(X509_get_subject_name(x.get()))));
  }
  BIO_free(bio);
  EXPECT_EQ(parsed, blocks);
  EXPECT_EQ(dePemList(text, "CERTIFICATE").size(), blocks);

  const auto [ca_list, ca_keyID] = load_certificates(path, now);
  EXPECT_EQ(ca_list.size(), fingerprints.size());
  // Compared as a set of its own, because different certificates can share a key id, for instance
  // when one key has been certified twice. The id table may then be smaller than the certificate
  // table.
  EXPECT_EQ(ca_keyID.size(), key_ids.size());
  // The tables must agree with each other: every id leads to a fingerprint that is present, and
  // that certificate has the id it was found under.
  for (const auto& [id, fp] : ca_keyID) {
    ASSERT_TRUE(ca_list.count(fp)) << id;
    EXPECT_EQ(ca_list.at(fp).get_keyID(), id);
  }
}

}  // namespace
}  // namespace vantorel
