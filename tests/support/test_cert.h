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
