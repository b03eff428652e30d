/*
 * Reads pay-to text into scripts and amounts, decodes Lightning invoices and looks up contacts.
 * Multi-line text goes through payto_lines and then parse_payto_lines, which has each line split
 * at its comma and the halves read by parse_output and parse_amount. A destination is tried as an
 * address before it is tried as a script, and an amount takes an integer path before falling back
 * to Decimal. Failures travel as exceptions, which parse_payto_lines either passes on or collects.
 * The one lasting piece of state is the opcode table, built on first use.
 */
#include "gui/interfaces/payto.h"

#include <array>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/bitcoin.h"
#include "core/decimal.h"
#include "core/exceptions.h"
#include "gui/interfaces/seam_detail.h"
#include "lightning/lnaddr.h"
#include "wallet/contacts.h"
#include "wallet/wallet.h"

namespace vantorel::interfaces {
namespace {

// Written out for ASCII because std::isspace and its kin depend on the locale and are undefined
// for negative char values, which bytes of a UTF-8 label can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Being [[noreturn]] lets parse_amount end in a handler that calls this without returning a value.
[[noreturn]] void invalid_amount(std::string_view text) {
  throw ValueError("Invalid amount: " + std::string(text));
}

// Opcode names to bytes: every name of the opcode table, aliases included.
const std::unordered_map<std::string_view, std::uint8_t>& opcode_table() {
  // Built once, on the first call, and shared afterwards. The keys are views, so the names behind
  // them must live as long as the program.
  static const auto table = [] {
    std::unordered_map<std::string_view, std::uint8_t> t;
    for (int b = 0; b < 256; ++b)
      if (auto name = opcode_name(static_cast<std::uint8_t>(b))) t.emplace(*name, static_cast<std::uint8_t>(b));
    // The loop gets at most one name per byte, so second names are added by hand. A name already
    // present keeps its entry, since emplace does not overwrite.
    t.emplace("OP_FALSE", opcode_byte(opcodes::OP_FALSE));
    t.emplace("OP_TRUE", opcode_byte(opcodes::OP_TRUE));
    t.emplace("OP_NOP2", opcode_byte(opcodes::OP_NOP2));
    t.emplace("OP_NOP3", opcode_byte(opcodes::OP_NOP3));
    t.emplace("OP_CHECKSEQUENCEVERIFY", opcode_byte(opcodes::OP_CHECKSEQUENCEVERIFY));
    return t;
  }();
  return table;
}

// The address of a destination text, without the cost of an exception for
// a text that is no address at all.
std::optional<std::string> address_of(std::string_view text) {
  const std::string_view t = trim_payto(text);
  const std::string_view candidate = alias_address_part(t).value_or(t);
  if (!is_address(candidate)) return std::nullopt;
  return std::string(candidate);
}

// Whole base units of a plain "digits[.digits]" text, without building a
// decimal; none when the text has another form or the value overflows.
std::optional<std::int64_t> plain_amount(std::string_view t, int decimal_point) {
  // With decimal_point 8, "1.5" gives value 15 and decimals 1, then seven padding steps make it
  // 150000000. Returning none is no verdict on the text: parse_amount then tries Decimal.
  if (t.empty() || decimal_point < 0 || decimal_point > 18) return std::nullopt;
  std::size_t i = 0;
  __int128 value = 0;
  // Checked after every step that grows the value, so it is at most 2^63-1 before the next
  // multiplication by ten and the 128-bit arithmetic cannot overflow.
  constexpr __int128 limit = std::numeric_limits<std::int64_t>::max();
  bool digits = false;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    value = value * 10 + (t[i] - '0');
    digits = true;
    if (value > limit) return std::nullopt;
  }
  int decimals = 0;
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) {
      digits = true;
      // Digits beyond the precision are still consumed but not counted, which truncates: "0.129"
      // with decimal_point 2 gives 12.
      if (decimals < decimal_point) {
        value = value * 10 + (t[i] - '0');
        ++decimals;
        if (value > limit) return std::nullopt;
      }
    }
  }
  // Accepts "5." and ".5" but not "." alone; any unread character, such as a sign or an exponent,
  // also ends the short path.
  if (!digits || i != t.size()) return std::nullopt;
  for (; decimals < decimal_point; ++decimals) {
    value *= 10;
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::string_view trim_payto(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> alias_address_part(std::string_view text) {
  // "<label><blanks><<letters and digits>>": the label holds no line
  // break (the blanks before the bracket may).
  if (text.size() < 3 || text.back() != '>') return std::nullopt;
  // Scans back from the final ">". In "Bob <Lx1>" it starts at 8 and stops at 5, just after the
  // bracket, so the label is "Bob " and the result "Lx1".
  std::size_t start = text.size() - 1;
  while (start > 0 && is_alnum(text[start - 1])) --start;
  // Refuses empty brackets, text with nothing before the letters and digits, and a character other
  // than "<" in front of them.
  if (start == text.size() - 1 || start == 0 || text[start - 1] != '<') return std::nullopt;
  std::string_view label = text.substr(0, start - 1);
  while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
  // Runs after the trailing blanks are gone, so a break just before the bracket passes while one
  // inside the label does not.
  if (label.find('\n') != std::string_view::npos) return std::nullopt;
  return text.substr(start, text.size() - 1 - start);
}

std::string parse_address(std::string_view text) {
  if (auto address = address_of(text)) return *address;
  throw ValueError("Invalid address");
}

Bytes parse_script(std::string_view text) {
  Bytes script;
  // Tells text that held no word from text that did, so blanks alone fail just like an empty
  // string.
  bool any = false;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) break;
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    i = end;
    any = true;
    if (word.starts_with("OP_")) {
      const auto& table = opcode_table();
      auto it = table.find(word);
      if (it == table.end()) throw ValueError("unknown opcode: " + std::string(word));
      script.push_back(it->second);
      continue;
    }
    if (word.size() % 2 != 0 || !is_hex_str(word)) throw ValueError("invalid hex: " + std::string(word));
    // The push puts the length before the data: "OP_RETURN abcd" becomes the bytes 6a 02 ab cd.
    append_push(script, bfh(word));
  }
  if (!any) throw ValueError("empty script");
  return script;
}

Bytes parse_output(std::string_view text) {
  const std::string_view t = trim_payto(text);
  const std::string_view candidate = alias_address_part(t).value_or(t);
  try {
    // The decoder checks the address itself: one decode for a valid one.
    return address_to_script_bytes(candidate);
  } catch (const BitcoinException&) {
  }
  try {
    // Works on the whole text, not the bracketed part, so "label <...>" with a bad address is not
    // reread as a script made of the bracket's content.
    return parse_script(text);
  } catch (const std::exception&) {
    throw ValueError("Invalid address or script.");
  }
}

PayToAmount parse_amount(std::string_view text, int decimal_point) {
  const std::string_view t = trim_payto(text);
  if (t == "!") return PayToAmount{true, 0};
  // Settles the usual forms without a Decimal. What it turns down, overflow included, gets its
  // final answer from the steps below.
  if (auto plain = plain_amount(t, decimal_point)) return PayToAmount{false, *plain};
  std::optional<Decimal> x = Decimal::parse(t);
  // An amount is a finite number, not below zero (a negative output would
  // lower what the other lines add up to).
  if (!x || !x->is_finite() || (x->is_signed() && !x->is_zero())) invalid_amount(t);
  try {
    return PayToAmount{false, x->scaleb(decimal_point).to_int64()};
  } catch (const DecimalError&) {
    invalid_amount(t);
  }
}

PayToOutput parse_address_and_amount(std::string_view line, int decimal_point) {
  // Exactly one comma may appear, so an amount with a thousands separator, as in "address, 1,000",
  // is refused and not cut short.
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos)
    throw ValueError("expected two comma-separated values: (address, amount)");
  PayToOutput out;
  out.scriptpubkey = parse_output(line.substr(0, comma));
  out.amount = parse_amount(line.substr(comma + 1), decimal_point);
  return out;
}

std::vector<std::string> payto_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Skips empty lines, so "a\n\nb" gives two entries, and the index in a PayToLineFailure counts
    // entries here, not rows of the text. Lines holding only blanks are kept.
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

PayToList parse_payto_lines(const std::vector<std::string>& lines, bool strict, int decimal_point) {
  PayToList list;
  list.outputs.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    try {
      PayToOutput output = parse_address_and_amount(lines[i], decimal_point);
      if (output.amount->is_max) {
        list.is_max = true;
      } else {
        std::int64_t sum = 0;
        // Adds into a separate variable so that a line which overflows leaves the total as it was.
        // Its output is not stored either, because push_back comes after this check.
        if (__builtin_add_overflow(list.total, output.amount->value, &sum))
          invalid_amount(trim_payto(lines[i].substr(lines[i].find(',') + 1)));
        list.total = sum;
      }
      list.outputs.push_back(std::move(output));
    } catch (const std::exception& e) {
      // A bare throw keeps the exception's original type for the caller.
      if (strict) throw;
      list.errors.push_back(
          PayToLineFailure{i, std::string(trim_payto(lines[i])), std::current_exception(), e.what()});
    }
  }
  return list;
}

bool payto_is_address(std::string_view text) {
  const std::string_view t = trim_payto(text);
  if (is_address(t)) return true;
  // Looks at the destination alone, so the amount after the comma may be missing or malformed.
  const std::size_t comma = t.find(',');
  return comma != std::string_view::npos && is_address(t.substr(0, comma));
}

// ---------------------------------------------------------------------------
// Lightning invoices

LightningInvoiceInfo decode_lightning_invoice(const std::string& invoice) {
  try {
    const ln::LnAddr addr = ln::lndecode(invoice);
    LightningInvoiceInfo info;
    info.invoice = invoice;
    info.pubkey_hex = bh2u(addr.pubkey_bytes());
    info.description = addr.get_description();
    info.amount_msat = addr.get_amount_msat();
    // Adding 999 before dividing rounds up: 1 msat gives 1, 1000 gives 1 and 1001 gives 2. An
    // invoice without an amount leaves both fields unset.
    if (info.amount_msat) info.amount_sat = (*info.amount_msat + 999) / 1000;
    return info;
  } catch (const ln::LnDecodeException&) {
    // Passes the decoder's own exception on unchanged; the handler below converts other failures
    // to the same type, so callers need to catch just one.
    throw;
  } catch (const std::exception& e) {
    throw ln::LnDecodeException(e.what());
  }
}

bool is_invoice_decode_error(std::exception_ptr e) {
  // Rethrowing a null exception_ptr is undefined, so it has to be ruled out before the type is
  // probed by rethrowing.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const ln::LnDecodeException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Contacts

ContactResolution resolve_contact(const Contacts& contacts, const std::string& key) {
  const json answer = contacts.resolve(key);
  ContactResolution out;
  out.address = answer.value("address", "");
  out.type = answer.value("type", "");
  out.name = answer.value("name", "");
  // Left unset unless the answer holds a boolean, so callers can tell "not validated" from
  // "validation does not apply".
  if (answer.contains("validated") && answer["validated"].is_boolean()) out.validated = answer["validated"].get<bool>();
  return out;
}

ContactResolution resolve_contact(const Wallet& wallet, const std::string& key) {
  // The overload taking Contacts has no such check, so whoever calls it directly must be on a
  // thread that may block.
  detail::rules_of(wallet)->assert_may_block("resolve_contact");
  return resolve_contact(detail::wallet_of(wallet)->contacts(), key);
}

void set_contact(Wallet& wallet, const std::string& key, const std::string& type, const std::string& value) {
  detail::wallet_of(wallet)->contacts().set(key, ContactEntry{type, value});
}

}  // namespace vantorel::interfaces
