// A BIP70 merchant for tests: an RSA certificate hierarchy made with the
// openssl tool (a root CA, an intermediate CA and a merchant leaf, plus the
// faulty variants the chain checks must refuse), and a loopback HTTPS
// server that serves payment requests and answers payments with a
// PaymentACK.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace vantorel::test {

// Certificates and keys (PEM files) in a temporary directory.
class Bip70Pki {
 public:
  struct Issued {
    std::filesystem::path cert, key;
  };

  // Makes the root "Vantorel Test Root", the intermediate "Vantorel Test
  // Intermediate" and the leaf "*.merchant.test" (names "localhost" and
  // 127.0.0.1, server authentication), all RSA 2048 signed with SHA-256.
  Bip70Pki();

  const std::filesystem::path& dir() const { return dir_.path(); }
  const Issued& root() const { return root_; }
  const Issued& intermediate() const { return intermediate_; }
  const Issued& leaf() const { return leaf_; }
  // The trusted bundle: the root only.
  const std::filesystem::path& bundle() const { return bundle_; }
  // leaf + intermediate, the chain a merchant sends.
  const std::filesystem::path& leaf_chain() const { return leaf_chain_; }

  // A certificate signed by `issuer` (self-signed when none).  `extensions`
  // are lines of an openssl extension section; `digest` e.g. "sha256".
  Issued issue(const std::string& name, const std::string& common_name, const Issued* issuer,
               const std::string& extensions, const std::string& digest = "sha256");
  // Extension lines of a CA and of a merchant leaf.
  static std::string ca_extensions();
  static std::string leaf_extensions();
  // The concatenation of PEM files.
  std::filesystem::path concat(const std::string& name, const std::vector<std::filesystem::path>& files);

 private:
  ScopedTempDir dir_;
  Issued root_, intermediate_, leaf_;
  std::filesystem::path bundle_, leaf_chain_;
};

// The merchant: GET <request path> serves `request` with `content_type`;
// POST /pay records the Payment and answers a PaymentACK with `ack_memo`
// (or `pay_status` with `pay_body` when that status is not 200).
class Bip70Merchant {
 public:
  struct Settings {
    std::string request;  // serialised PaymentRequest
    std::string content_type = "application/litecoin-paymentrequest";
    int request_status = 200;
    std::string ack_memo = "Thank you";
    int pay_status = 200;
    std::string pay_body;  // with a status other than 200; or a raw reply when set
  };

  explicit Bip70Merchant(const Bip70Pki& pki);

  void set(Settings settings);
  std::string url(const std::string& path) const { return server_->url(path); }
  std::uint16_t port() const { return server_->port(); }
  std::vector<TestHttpRequest> requests() const { return server_->requests(); }

 private:
  TestHttpResponse handle(const TestHttpRequest& request);

  mutable std::mutex mutex_;
  Settings settings_;
  std::unique_ptr<HttpTestServer> server_;
};

}  // namespace vantorel::test
