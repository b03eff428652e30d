// libFuzzer target: payment URIs and Lightning invoice texts, as they come
// from clipboards, QR codes and links.  A parse never fails with anything
// but InvalidBitcoinURI, and a parse that holds only an address, an amount
// and a message is built back into a URI that parses to the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/payment_uri.h"

using namespace vantorel;

namespace {

void check_round_trip(const json& out) {
  if (!out.contains("address")) return;
  for (const auto& [key, value] : out.items())
    if (key != "address" && key != "amount" && key != "message" && key != "memo") return;
  if (out.contains("memo") != out.contains("message")) return;
  std::optional<std::int64_t> amount;
  if (out.contains("amount")) amount = out["amount"].get<std::int64_t>();
  std::string message = out.value("message", "");
  std::string uri = create_bip21_uri(out["address"].get<std::string>(), amount, message);
  if (uri.empty()) std::abort();  // the address was accepted before
  json again = parse_URI(uri);
  json expected = out;
  if (amount && *amount == 0) expected.erase("amount");  // a zero amount is not written
  for (const auto& [key, value] : expected.items())
    if (!again.contains(key) || again[key] != value) std::abort();
  if (again.size() != expected.size()) std::abort();
}

void parse_one(const std::string& text) {
  try {
    json out = parse_URI(json(text));
    check_round_trip(out);
  } catch (const InvalidBitcoinURI&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  parse_one(text);
  // The same bytes as the query of a URI with a valid address, to reach
  // the parameter rules more often.
  static const std::string prefix = "litecoin:" + hash160_to_p2pkh(Bytes(20, 0x5a)) + "?";
  parse_one(prefix + text);

  if (auto invoice = maybe_extract_bolt11_invoice(text)) {
    if (!invoice->starts_with("ln")) std::abort();
  }

  // Building with arbitrary message bytes never throws.
  (void)create_bip21_uri(hash160_to_p2pkh(Bytes(20, 0x5a)), static_cast<std::int64_t>(size), text);
  return 0;
}
