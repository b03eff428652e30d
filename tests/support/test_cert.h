// Certificates made at test time for real TLS over loopback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bio_st;  // OpenSSL's BIO

namespace vantorel::test_support {

// The text held by a memory BIO; frees the BIO.
std::string take_bio_text(bio_st* bio);

struct TestCertificate {
  std::string cert_pem, key_pem;
  std::vector<std::uint8_t> der;  // the certificate
};

// A fresh self-signed P-256 certificate with the common name, valid from an
// hour ago for a day, for the names "localhost" and 127.0.0.1.
TestCertificate make_test_certificate(const std::string& common_name = "localhost");

}  // namespace vantorel::test_support

namespace vantorel::test_support {

// A certificate made to measure.  Validity is given in seconds relative to
// now (negative: in the past).  With `issuer` the certificate is signed by
// that certificate's key (a CA made with `is_ca`), else it is self-signed.
struct TestCertificateOptions {
  std::string common_name = "localhost";
  std::string subject_alt_names = "DNS:localhost,IP:127.0.0.1";  // empty: none
  long not_before_offset = -3600;
  long not_after_offset = 86400;
  bool is_ca = false;
  const TestCertificate* issuer = nullptr;
};
TestCertificate make_test_certificate(const TestCertificateOptions& options);

}  // namespace vantorel::test_support
