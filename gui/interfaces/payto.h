// What the pay-to field of the Send tab reads out of its text, without Qt:
// destinations (an address, "label <address>" or a script written with
// opcode names and hex pushes), amounts ("!" for the maximum, else a
// non-negative number in the display unit), "address, amount" lines and
// lists of them.  Also the Lightning invoice decoder and the contact
// resolution the field and the Send tab use.
//
// Errors are exceptions: ValueError with the texts given below, and the
// address and decimal errors of core for what they refuse.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace vantorel {
class Contacts;
namespace interfaces {

class Wallet;

// An amount of a pay-to line: "!" (spend the maximum) or base units.
struct PayToAmount {
  bool is_max = false;
  std::int64_t value = 0;  // base units; 0 with is_max
  friend bool operator==(const PayToAmount&, const PayToAmount&) = default;
};

// One output of the field: its script and its amount.
struct PayToOutput {
  Bytes scriptpubkey;
  // None: no amount given (a single destination with an empty amount).
  std::optional<PayToAmount> amount;
  friend bool operator==(const PayToOutput&, const PayToOutput&) = default;
};

// A line that did not parse: its number (from 0), its trimmed text and
// what it raised.
struct PayToLineFailure {
  std::size_t idx = 0;
  std::string line_content;
  std::exception_ptr exc;
  // The exception's text.
  std::string message;
};

// An output list read from lines.
struct PayToList {
  std::vector<PayToOutput> outputs;
  std::vector<PayToLineFailure> errors;
  // Some line had the amount "!".
  bool is_max = false;
  // The sum of the other lines' amounts (base units).
  std::int64_t total = 0;
};

// The text with white space removed at both ends (ASCII white space).
std::string_view trim_payto(std::string_view text);

// The address of "label <address>": the letters and digits between the
// last "<" and a final ">" (none when the text has not that form).
std::optional<std::string_view> alias_address_part(std::string_view text);

// The trimmed text, or the address part of "label <address>"; it must be
// a valid address of the active network (ValueError "Invalid address"
// otherwise).
std::string parse_address(std::string_view text);

// Words separated by white space: "OP_<name>" is that opcode's byte (an
// unknown name raises ValueError "unknown opcode: <word>"), any other word
// is hex data pushed with the minimal push (ValueError "invalid hex:
// <word>" when it is not hex).  Empty text raises ValueError "empty
// script".
Bytes parse_script(std::string_view text);

// The output script of an address (see parse_address), else of a script
// (see parse_script); else ValueError "Invalid address or script.".
Bytes parse_output(std::string_view text);

// "!" after trimming is the maximum; otherwise the trimmed text as a
// decimal number times 10^decimal_point, truncated to whole base units.
// A negative amount raises ValueError "Invalid amount: <text>"; text that
// is no number, or an amount beyond 64 bits, too.
PayToAmount parse_amount(std::string_view text, int decimal_point);

// "destination, amount": exactly two comma-separated parts, else
// ValueError "expected two comma-separated values: (address, amount)".
PayToOutput parse_address_and_amount(std::string_view line, int decimal_point);

// The non-empty lines of a text, split at line feeds.
std::vector<std::string> payto_lines(std::string_view text);

// Every line as "destination, amount".  A failing line aborts the whole
// parse with its exception when `strict`; otherwise it is recorded and
// skipped.  A line whose amount would carry the sum beyond 64 bits fails
// like a bad amount.
PayToList parse_payto_lines(const std::vector<std::string>& lines, bool strict, int decimal_point);

// Whether a text, or its first comma-separated part, is a valid address
// of the active network (such a text is no alias).
bool payto_is_address(std::string_view text);

// ---- Lightning invoices

// What the Send tab shows of a decoded invoice.
struct LightningInvoiceInfo {
  std::string invoice;
  std::string pubkey_hex;
  std::string description;
  std::optional<std::int64_t> amount_msat;
  std::optional<std::int64_t> amount_sat;  // rounded up to whole base units
};

// Decodes a BOLT-11 text for the active network; every failure is raised
// as ln::LnDecodeException carrying the decoder's text.
LightningInvoiceInfo decode_lightning_invoice(const std::string& invoice);
// Whether an exception is such a decoding failure.
bool is_invoice_decode_error(std::exception_ptr e);

// ---- Contacts

// What the contact book makes of a name: an address, a contact, or an
// OpenAlias record ("openalias", with its name and whether DNSSEC
// validated it).
struct ContactResolution {
  std::string address;
  std::string type;
  std::string name;
  std::optional<bool> validated;
};

// Blocking (DNS): the book's answer; raises the book's error when no
// answer applies.
ContactResolution resolve_contact(const Contacts& contacts, const std::string& key);
ContactResolution resolve_contact(const Wallet& wallet, const std::string& key);
// Stores `key` -> (type, value) in the wallet's contact book.
void set_contact(Wallet& wallet, const std::string& key, const std::string& type, const std::string& value);

}  // namespace interfaces
}  // namespace vantorel
