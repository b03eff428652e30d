// Certificates made at test time for real TLS over loopback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::test_support {

struct TestCertificate {
  std::string cert_pem, key_pem;
  std::vector<std::uint8_t> der;  // the certificate
};

// A fresh self-signed P-256 certificate with the common name, valid from an
// hour ago for a day, for the names "localhost" and 127.0.0.1.
TestCertificate make_test_certificate(const std::string& common_name = "localhost");

}  // namespace vantorel::test_support
