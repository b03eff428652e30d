// Bytes as a received BIP70 payment request: parsing, the getters, and
// verification by every PKI type (X.509 chains through the certificate
// parser and the chain checks, aliases through a resolver that vouches for
// a fixed address).  Nothing may escape as an exception or crash.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "wallet/bip70.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantorel::PaymentRequest pr(vantorel::Bytes(data, data + size));
  // The getters' results are only summed so that they are used: in
  // unsigned arithmetic, which wraps, since the values are the sender's.
  unsigned sum = 0;
  sum += static_cast<unsigned>(pr.get_time()) + static_cast<unsigned>(pr.get_expiration_date()) +
         static_cast<unsigned>(pr.get_amount());
  sum += static_cast<unsigned>(pr.get_address().size() + pr.get_requestor().size() + pr.get_memo().size() +
                               pr.get_id().size() + pr.get_outputs().size() + pr.payment_url().size());
  (void)pr.has_expired();
  const vantorel::AliasResolver resolver = [](const std::string& alias) {
    if (alias.empty()) throw vantorel::VantorelError("no such alias");
    return vantorel::json{{"address", "ltc1qw508d6qejxtdg4y5r3zarvary0c5xw7kgmn4n9"},
                          {"name", alias},
                          {"type", "openalias"},
                          {"validated", alias.size() % 2 == 0}};
  };
  (void)pr.verify(resolver);
  sum += static_cast<unsigned>(pr.get_verify_status().size() + pr.get_requestor().size() + pr.get_id().size());
  return static_cast<int>(sum & 0);
}
