// Signed DNS zones for the alias tests, made at test time and served by nsd
// on a free loopback port.
//
// In a temporary directory the fixture makes ECDSA P-256 (algorithm 13)
// key-signing and zone-signing keys with ldns-keygen, DS records with
// ldns-key2ds, writes the zones, signs them with ldns-signzone and writes a
// trust-anchors file holding the root's key-signing key (in the form of
// Debian's root.key).  One nsd serves every zone, so it answers each query
// of a walk down the chain of trust the way a recursive resolver would:
// NS queries at a zone's apex are answered by the child zone, DS queries
// by the parent, names below an apex with the zone's SOA.
//
// The zones ("." delegates "test."; "test." delegates each child):
//   example.test.  valid chain; "donate" holds one OpenAlias record,
//                  "multi" several (another coin's, one without an address,
//                  then two of ours), "shop" one with a name and ";"
//   forged.test.   the DS matches the real key-signing key, which is copied
//                  into the DNSKEY set; the set is signed by another key
//   nomatch.test.  the DS matches no key of the zone
//   expired.test.  every signature expired yesterday
//   nosig.test.    signed, but the TXT records' signatures are removed
//   plain.test.    delegated without DS and not signed at all
// Every child zone has "donate.<zone>" with the record of kDonateAddress.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace vantorel::test_support {

class DnsTestZones {
 public:
  static constexpr const char* kDonateAddress = "ltc1qnjg0jd8228aq7egyzacy8cys3knf9xvralvdac";
  static constexpr const char* kShopAddress = "LcoRfRoCWHwidgBwnQjpvee9eZSYkqKJ7c";
  static constexpr const char* kMultiAddress = "ltc1qcr8te4kr609gcawutmrza0j4xv80jy8z4nqduv";

  // The programs the fixture needs that are missing (empty: all present).
  static std::vector<std::string> missing_programs();

  // Makes the zones and starts nsd; std::runtime_error when a step fails.
  DnsTestZones();
  ~DnsTestZones();
  DnsTestZones(const DnsTestZones&) = delete;
  DnsTestZones& operator=(const DnsTestZones&) = delete;

  std::uint16_t port() const { return port_; }
  // The anchors file: a comment, an unrelated key-signing key, then the
  // test root's key-signing key.
  const std::filesystem::path& anchors_file() const { return anchors_file_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // When the signatures of the valid zones stop being valid.
  std::time_t signatures_expire() const { return expiration_; }
  std::time_t signatures_incepted() const { return inception_; }
  // Whether nsd still runs.
  bool running();

 private:
  std::string run(const std::string& command) const;
  std::string keygen(const std::string& zone, bool ksk) const;
  std::string ds_of(const std::string& key_base) const;
  std::string key_record(const std::string& key_base) const;
  void sign(const std::string& zone, const std::string& file, const std::vector<std::string>& keys,
            std::time_t inception, std::time_t expiration) const;
  void start_nsd(const std::vector<std::pair<std::string, std::string>>& zones);

  TempDir dir_;
  std::filesystem::path anchors_file_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::time_t inception_ = 0;
  std::time_t expiration_ = 0;
};

// A test suite over one set of signed zones, served for the whole suite.
// Its tests skip when nsd or ldnsutils are missing; a suite's own SetUp
// calls this one first and returns when the test is skipped or failed.
class DnsZonesSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // Whether the derived SetUp should stop (skipped or failed).
  bool setup_stopped() const { return IsSkipped() || HasFatalFailure(); }

  static DnsTestZones* zones_;
  static std::string setup_error_;
};

}  // namespace vantorel::test_support
