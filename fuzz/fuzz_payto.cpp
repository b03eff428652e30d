// libFuzzer target: the text of the Send tab's pay-to field, as typed,
// pasted or read from a file.  The lenient list parse never raises; every
// line is either an output or an error; no amount is negative and the sum
// is the sum of the lines; the strict parse agrees or raises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "gui/interfaces/payto.h"

using namespace vantorel;
using namespace vantorel::interfaces;

namespace {

void check_list(const std::vector<std::string>& lines, int decimal_point) {
  const PayToList list = parse_payto_lines(lines, false, decimal_point);
  if (list.outputs.size() + list.errors.size() != lines.size()) std::abort();
  std::int64_t total = 0;
  bool is_max = false;
  for (const PayToOutput& out : list.outputs) {
    if (!out.amount || out.scriptpubkey.empty()) std::abort();
    if (out.amount->is_max) {
      is_max = true;
      continue;
    }
    if (out.amount->value < 0) std::abort();
    total += out.amount->value;
  }
  if (total != list.total || is_max != list.is_max || list.total < 0) std::abort();
  for (const PayToLineFailure& e : list.errors)
    if (e.idx >= lines.size() || !e.exc) std::abort();
  try {
    const PayToList strict = parse_payto_lines(lines, true, decimal_point);
    if (!list.errors.empty() || strict.outputs != list.outputs || strict.total != list.total) std::abort();
  } catch (const std::exception&) {
    if (list.errors.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = payto_lines(text);
  check_list(lines, 8);
  check_list(lines, 0);

  // The single-line paths.
  try {
    const Bytes script = parse_output(text);
    if (script.empty()) std::abort();
  } catch (const std::exception&) {
  }
  try {
    (void)parse_amount(text, 5);
  } catch (const std::exception&) {
  }
  if (auto address = alias_address_part(trim_payto(text))) {
    if (address->empty() || trim_payto(text).back() != '>') std::abort();
  }
  (void)payto_is_address(text);
  return 0;
}
