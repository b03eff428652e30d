/*
 * Makes short-lived P-256 certificates for tests and returns them as PEM and DER, together with
 * the private key as PEM. One overload gives a fixed self-signed certificate for localhost; the
 * other follows its options and can sign with an earlier result, which allows chains of a CA and
 * its leaves. Both fill in names, validity, key and extensions before signing, since the signature
 * covers them all, and then share the same export step.
 */
#include "tests/support/test_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vantorel::test_support {

// Takes ownership of the BIO. The data pointer refers to the BIO's own buffer, so the text is
// copied before the BIO is freed.
std::string take_bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

// The PEM texts of a signed certificate and its key, and the certificate's DER.
static TestCertificate certificate_texts(X509* x, EVP_PKEY* key) {
  TestCertificate out;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, x);
  out.cert_pem = take_bio_text(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  // The null cipher leaves the key PEM unencrypted, so it can be read back without a password, as
  // the issuer branch below does.
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = take_bio_text(key_bio);
  // The first call only measures the encoding. The second one writes it and moves p past the end,
  // which is why a separate pointer is used.
  const int n = i2d_X509(x, nullptr);
  out.der.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.der.data();
  i2d_X509(x, &p);
  return out;
}

TestCertificate make_test_certificate(const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key, makes the certificate
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());

  TestCertificate out = certificate_texts(x, key);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace vantorel::test_support

namespace vantorel::test_support {

TestCertificate make_test_certificate(const TestCertificateOptions& options) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  static long serial = 100;
  // Incremented before use, so the first certificate gets 101 and later ones differ, even under
  // the same issuer.
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Offsets are seconds from now: -7200 and -3600 would give a certificate that expired an hour
  // ago.
  X509_gmtime_adj(X509_getm_notBefore(x), options.not_before_offset);
  X509_gmtime_adj(X509_getm_notAfter(x), options.not_after_offset);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);

  // Both stay null for a self-signed certificate; the code below uses that to choose the signer
  // and what to free.
  X509* issuer_cert = nullptr;
  EVP_PKEY* issuer_key = nullptr;
  if (options.issuer) {
    BIO* cb = BIO_new_mem_buf(options.issuer->cert_pem.data(), static_cast<int>(options.issuer->cert_pem.size()));
    issuer_cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(options.issuer->key_pem.data(), static_cast<int>(options.issuer->key_pem.size()));
    issuer_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  } else {
    X509_set_issuer_name(x, name);
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension builder reads the subject's and issuer's keys through this context, so the
  // public key must be set by now.
  X509V3_set_ctx(&ctx, issuer_cert ? issuer_cert : x, x, nullptr, nullptr, 0);
  auto add_ext = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!options.subject_alt_names.empty()) add_ext(NID_subject_alt_name, options.subject_alt_names.c_str());
  if (options.is_ca) {
    add_ext(NID_basic_constraints, "critical,CA:TRUE");
    add_ext(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  add_ext(NID_subject_key_identifier, "hash");
  // The key id is copied from the issuer's subject key identifier, which this overload adds to its
  // certificates.
  if (issuer_cert) add_ext(NID_authority_key_identifier, "keyid:always");
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());

  TestCertificate out = certificate_texts(x, key);
  X509_free(x);
  EVP_PKEY_free(key);
  if (issuer_cert) X509_free(issuer_cert);
  if (issuer_key) EVP_PKEY_free(issuer_key);
  return out;
}

}  // namespace vantorel::test_support
