// libFuzzer target: wallet-server replies as the request methods check them.
//
// The input is what a server sends: lines of JSON-RPC.  Each line goes
// through the session's framer and message classifier, and the result of a
// reply (or the arguments of a notification) is then checked with the reply
// validators the way each request method does: the header subscription
// ({"height", "hex"}), single headers, header chunks ({"count", "max",
// "hex"}), histories, unspent lists, balances, Merkle branches, positions,
// fee histograms and the number and text replies.
//
// What must hold:
//   - every validator either passes a value that has its property, or
//     raises RequestCorrupted "<debug representation> <reason>" (nothing
//     else escapes);
//   - the header hex of a reply that passes parses into header records that
//     serialise back to the very bytes, or is refused with InvalidHeader.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/json.h"
#include "core/literal.h"
#include "core/util.h"
#include "network/blockchain.h"
#include "network/interface_base.h"

using namespace vantorel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_negative_number(const json& v) {
  if (v.is_number_unsigned()) return false;
  if (v.is_number_integer()) return v.get<long long>() < 0;
  if (v.is_number_float()) return v.get<double>() < 0;
  if (is_json_decimal(v)) {
    const Decimal d = json_to_decimal(v);
    return d.is_signed() && !d.is_zero();
  }
  return false;
}

// Runs one validator: a pass must agree with `holds`, a refusal must carry
// the value's representation and the reason.  Returns whether it passed.
template <typename F>
bool validated(const json& v, bool holds, std::string_view reason, F&& validator) {
  try {
    validator();
  } catch (const RequestCorrupted& e) {
    const std::string expected = debug_repr(v) + " " + std::string(reason);
    check(expected == e.what());
    check(!holds);
    return false;
  }
  check(holds);
  return true;
}

bool non_negative_integer(const json& v) {
  return validated(v, v.is_number_integer() && !is_negative_number(v), "should be a non-negative integer",
                   [&] { assert_non_negative_integer(v); });
}

bool integer(const json& v) {
  return validated(v, v.is_number_integer(), "should be an integer", [&] { assert_integer(v); });
}

bool non_negative_number(const json& v) {
  const bool number = v.is_number_integer() || v.is_number_float() || is_json_decimal(v);
  const bool nan = v.is_number_float() && std::isnan(v.get<double>());
  validated(v, number, "should be int or float", [&] { assert_int_or_float(v); });
  return validated(v, number && !nan && !is_negative_number(v), "should be a non-negative int or float",
                   [&] { assert_non_negative_int_or_float(v); });
}

bool hash256(const json& v) {
  bool holds = v.is_string() && v.get_ref<const std::string&>().size() == 64;
  if (holds)
    for (char c : v.get_ref<const std::string&>()) holds = holds && is_hex_digit(c);
  return validated(v, holds, "should be a hash256 str", [&] { assert_hash256_str(v); });
}

bool hex(const json& v) {
  bool holds = v.is_string();
  if (holds) {
    try {
      (void)bfh(v.get_ref<const std::string&>());
    } catch (const ValueError&) {
      holds = false;
    }
  }
  return validated(v, holds, "should be a hex str", [&] { assert_hex_str(v); });
}

bool list(const json& v) {
  return validated(v, v.is_array(), "should be a list or tuple", [&] { assert_list_or_tuple(v); });
}

// The field's value, or null when the dict check refused.
const json* field(const json& d, std::string_view name) {
  const json* out = nullptr;
  const bool has = d.is_object() && d.contains(std::string(name));
  const std::string reason =
      d.is_object() ? "required field " + to_literal_string(name) + " missing from dict" : "should be a dict";
  validated(d, has, reason, [&] { out = &assert_dict_contains_field(d, name); });
  if (out) check(out == &d[std::string(name)]);
  return out;
}

// Header hex: whole records parse and serialise back; anything else is
// refused with InvalidHeader.
void headers_from_hex(const std::string& text, std::int64_t height, std::size_t expected_count) {
  Bytes raw;
  try {
    raw = bfh(text);
  } catch (const ValueError&) {
    return;
  }
  const std::size_t count = raw.size() / HEADER_SIZE;
  if (expected_count != SIZE_MAX && raw.size() != expected_count * HEADER_SIZE) return;  // refused by count
  for (std::size_t i = 0; i <= count; ++i) {
    const std::size_t begin = i * HEADER_SIZE;
    if (begin == raw.size()) break;
    const ByteSpan one = ByteSpan(raw).subspan(begin, std::min<std::size_t>(HEADER_SIZE, raw.size() - begin));
    try {
      const BlockHeader header = deserialize_header(one, height + static_cast<std::int64_t>(i));
      check(one.size() == HEADER_SIZE);
      const Bytes again = serialize_header(header);
      check(std::equal(again.begin(), again.end(), one.begin(), one.end()));
      check(hash_header(header) == hash_raw_header(one));
    } catch (const InvalidHeader&) {
      check(one.size() != HEADER_SIZE);
    }
  }
}

void header_subscription(const json& r) {
  const json* height = field(r, "height");
  const json* text = field(r, "hex");
  if (height && text && non_negative_integer(*height) && hex(*text))
    headers_from_hex(text->get<std::string>(), 0, 1);
}

void block_header(const json& r) {
  if (hex(r)) headers_from_hex(r.get<std::string>(), 0, 1);
}

void block_headers(const json& r) {
  const json* count = field(r, "count");
  const json* text = field(r, "hex");
  const json* max = field(r, "max");
  if (!count || !text || !max) return;
  // Every field is checked, as the request method does, before giving up.
  const bool count_ok = non_negative_integer(*count);
  const bool max_ok = non_negative_integer(*max);
  const bool hex_ok = hex(*text);
  if (!count_ok || !max_ok || !hex_ok) return;
  const std::string& h = text->get_ref<const std::string&>();
  if (count->is_number_unsigned() ? count->get<std::uint64_t>() > 1000000 : count->get<long long>() > 1000000) return;
  const auto n = count->get<std::size_t>();
  if (h.size() != n * 2 * HEADER_SIZE) return;  // inconsistent chunk hex and count
  headers_from_hex(h, CHUNK_SIZE, n);
}

void history(const json& r) {
  if (!list(r)) return;
  for (const json& item : r) {
    const json* height = field(item, "height");
    const json* tx_hash = field(item, "tx_hash");
    if (!height || !tx_hash || !integer(*height)) continue;
    hash256(*tx_hash);
    const long long h = height->is_number_unsigned() ? 1 : height->get<long long>();
    if (h == 0 || h == -1) {
      if (const json* fee = field(item, "fee")) non_negative_integer(*fee);
    }
  }
}

void listunspent(const json& r) {
  if (!list(r)) return;
  for (const json& item : r) {
    for (const char* name : {"tx_pos", "value", "height"})
      if (const json* v = field(item, name)) non_negative_integer(*v);
    if (const json* tx_hash = field(item, "tx_hash")) hash256(*tx_hash);
  }
}

void balance(const json& r) {
  for (const char* name : {"confirmed", "unconfirmed"})
    if (const json* v = field(r, name)) non_negative_integer(*v);
}

void merkle_branch(const json& branch) {
  if (!list(branch)) return;
  for (const json& h : branch) hash256(h);
}

void merkle(const json& r) {
  for (const char* name : {"block_height", "pos"})
    if (const json* v = field(r, name)) non_negative_integer(*v);
  if (const json* branch = field(r, "merkle")) merkle_branch(*branch);
}

void id_from_pos(const json& r) {
  hash256(r);
  if (const json* tx_hash = field(r, "tx_hash")) hash256(*tx_hash);
  if (const json* branch = field(r, "merkle")) merkle_branch(*branch);
}

void fee_histogram(const json& r) {
  if (!list(r)) return;
  for (const json& pair : r) {
    if (!list(pair) || pair.size() != 2) continue;
    non_negative_number(pair[0]);
    non_negative_integer(pair[1]);
  }
}

void numbers_and_texts(const json& r) {
  non_negative_number(r);  // relay fee, fee estimates (after the -1 case)
  integer(r);
  (void)r.is_string();  // banner, donation address
}

void check_result(const json& r) {
  (void)debug_repr(r);
  header_subscription(r);
  block_header(r);
  block_headers(r);
  history(r);
  listunspent(r);
  balance(r);
  merkle(r);
  id_from_pos(r);
  fee_histogram(r);
  numbers_and_texts(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  LineFramer framer(MAX_INCOMING_MSG_SIZE);
  std::vector<std::string> lines;
  try {
    lines = framer.feed(input);
  } catch (const FrameTooLarge&) {
    return 0;
  }
  // A last line without its newline is still a value worth checking.
  if (framer.pending() > 0) lines.emplace_back(input.substr(input.rfind('\n') + 1));
  for (const std::string& line : lines) {
    const IncomingMessage m = parse_incoming_message(line);
    if (m.kind == IncomingMessage::Kind::response && m.result) check_result(*m.result);
    if (m.kind == IncomingMessage::Kind::notification && m.params && !m.params->empty()) {
      check_result(m.params->back());  // a subscription's latest result
    }
  }
  return 0;
}
