// Incoming server traffic: the line framer and the message classifier, and
// the reply validators over whatever the classifier accepted.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "network/interface_base.h"

using namespace vantorel;

namespace {

void validate_everything(const json& v) {
  auto guard = [&](auto&& f) {
    try {
      f();
    } catch (const RequestCorrupted&) {
    }
  };
  guard([&] { assert_non_negative_integer(v); });
  guard([&] { assert_integer(v); });
  guard([&] { assert_int_or_float(v); });
  guard([&] { assert_non_negative_int_or_float(v); });
  guard([&] { assert_hash256_str(v); });
  guard([&] { assert_hex_str(v); });
  guard([&] { assert_list_or_tuple(v); });
  guard([&] { (void)assert_dict_contains_field(v, "height"); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a small limit, so that the limit is hit often.
  const std::size_t limit = 1 + data[0] * 4u;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  LineFramer framer(limit);
  std::vector<std::string> lines;
  try {
    // Feed in uneven pieces, as reads arrive.
    std::size_t pos = 0, step = 1;
    while (pos < input.size()) {
      const std::size_t n = std::min(step, input.size() - pos);
      for (auto& l : framer.feed(input.substr(pos, n))) {
        if (l.size() > limit) __builtin_trap();
        lines.push_back(std::move(l));
      }
      pos += n;
      step = step * 3 % 17 + 1;
    }
  } catch (const FrameTooLarge&) {
  }
  // Whole input as lines too, without the limit.
  LineFramer whole(input.size() + 1);
  for (auto& l : whole.feed(input)) lines.push_back(std::move(l));
  for (const auto& line : lines) {
    const IncomingMessage m = parse_incoming_message(line);
    switch (m.kind) {
      case IncomingMessage::Kind::response:
        if (!m.id) __builtin_trap();
        if (m.result) validate_everything(*m.result);
        if (!m.result && !m.error) __builtin_trap();
        break;
      case IncomingMessage::Kind::notification:
      case IncomingMessage::Kind::request:
        if (!m.params || !m.params->is_array()) __builtin_trap();
        (void)subscription_key(m.method, *m.params);
        validate_everything(*m.params);
        (void)debug_repr(*m.params);
        break;
      case IncomingMessage::Kind::invalid:
        if (m.problem.empty()) __builtin_trap();
        break;
    }
  }
  // Server addresses from text are outside input as well.
  try {
    (void)ServerAddr::from_str_with_inference(input.substr(0, std::min<std::size_t>(input.size(), 300)));
  } catch (const ValueError&) {
  }
  return 0;
}
