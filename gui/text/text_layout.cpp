/*
 * Works out what the text front end shows and how typed keys change it, with no terminal calls of
 * its own. Strings are measured in code points: decode_one and offset_of turn a character count
 * into a byte offset, and the padding and cutting helpers build the history, address and contact
 * rows on top of that. Labels and contact names pass through sanitize_terminal_text before they
 * are padded. DialogState feeds keys to edit_field and records only the touched items in its
 * result, and network_dialog_change takes a missing entry to mean "not edited".
 */
#include "gui/text/text_layout.h"

#include <algorithm>

#include "core/bitcoin.h"
#include "core/decimal.h"
#include "core/format.h"
#include "core/network_util.h"
#include "core/transaction.h"
#include "core/util.h"
#include "network/interface_base.h"

namespace vantorel::text {

namespace {

// One code point at `i`; an invalid byte is U+FFFD and one byte long.
char32_t decode_one(std::string_view s, std::size_t& i) {
  if (const std::optional<char32_t> cp = utf8_decode(s, i)) return *cp;
  // Stepping over the bad byte keeps every loop built on this function moving through broken
  // input.
  ++i;
  return 0xFFFD;
}

// Byte offset after the first `n` characters.
std::size_t offset_of(std::string_view text, std::size_t n) {
  // Stops at the end of the text, so an `n` beyond its length gives text.size() and the substr
  // calls below stay in range.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) decode_one(text, i);
  return i;
}

}  // namespace

bool is_enter(const Key& key) {
  if (key.function) return key.code == keys::kEnter;
  return key.code == '\n' || key.code == '\r';
}

bool is_backspace(const Key& key) {
  if (key.function) return key.code == keys::kBackspace;
  return key.code == 8 || key.code == 127;
}

// ---------------------------------------------------------------------------

std::size_t text_length(std::string_view text) { return utf8_length(text); }

std::string text_prefix(std::string_view text, std::size_t n) { return std::string(text.substr(0, offset_of(text, n))); }

std::string text_tail(std::string_view text, std::size_t n) {
  // A text of 10 characters with n = 4 starts after the first 6. The length test comes first
  // because `len - n` is unsigned and would wrap for a short text.
  const std::size_t len = text_length(text);
  return len <= n ? std::string(text) : std::string(text.substr(offset_of(text, len - n)));
}

std::string align_right(std::string_view text, std::size_t width) {
  const std::size_t len = text_length(text);
  std::string out;
  // Without the test, `width - len` would wrap to a huge count for a text wider than its column.
  if (len < width) out.assign(width - len, ' ');
  out += text;
  return out;
}

std::string align_left(std::string_view text, std::size_t width) {
  const std::size_t len = text_length(text);
  std::string out(text);
  if (len < width) out.append(width - len, ' ');
  return out;
}

// Cuts first and pads second; align_left alone would let a long text run past `width`.
std::string fit_to_width(std::string_view text, std::size_t width) { return align_left(text_prefix(text, width), width); }

// One pass over the text with a single index `i`, which the two skipping lambdas share and
// advance. Whatever they step over never reaches `out`, and an unterminated string sequence
// swallows the rest of the text.
std::string sanitize_terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // Skips a string that runs to BEL or ST (ESC \ or U+009C).
  auto skip_string = [&]() {
    while (i < text.size()) {
      const char32_t c = decode_one(text, i);
      if (c == 0x07 || c == 0x9C) return;
      // ESC ends the string even when no backslash follows; only a backslash is consumed along
      // with it.
      if (c == 0x1B) {
        if (i < text.size() && text[i] == '\\') ++i;
        return;
      }
    }
  };
  // Skips the parameters and the final byte of a control sequence.
  auto skip_csi = [&]() {
    while (i < text.size()) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0x20 && b <= 0x3F) {  // parameter and intermediate bytes
        ++i;
        continue;
      }
      if (b >= 0x40 && b <= 0x7E) ++i;  // the final byte
      // A byte outside both ranges is left unread, so a line break that interrupts a control
      // sequence is still handled by the main loop.
      return;
    }
  };
  while (i < text.size()) {
    const char32_t c = decode_one(text, i);
    if (c == 0x1B) {
      // A lone ESC at the very end is dropped.
      if (i >= text.size()) break;
      const char next = text[i];
      if (next == '[') {
        ++i;
        skip_csi();
      } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
        ++i;
        skip_string();
      } else {
        // A two-character escape (ESC and one more character, with any
        // intermediate bytes before it).
        while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
               static_cast<unsigned char>(text[i]) <= 0x2F)
          ++i;
        // Takes a whole code point, not a byte, so no stray continuation bytes are left to turn
        // into U+FFFD.
        if (i < text.size()) decode_one(text, i);
      }
      continue;
    }
    // The one-character C1 forms of the sequences above. They are compared as code points, so
    // U+009B matches when it is encoded as two bytes; a bare 0x9B byte is invalid UTF-8 and has
    // already become U+FFFD.
    if (c == 0x9B) {
      skip_csi();
      continue;
    }
    if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
      skip_string();
      continue;
    }
    if (c == '\n') {
      out += '\n';
      continue;
    }
    if (c == '\t') {
      out += ' ';
      continue;
    }
    // Line break and tab have to be dealt with before this test, which drops the other control
    // characters, carriage return included.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) continue;
    // Bidirectional overrides and isolates can reorder what follows them.
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) continue;
    utf8_append(out, c);
  }
  return out;
}

// ---------------------------------------------------------------------------

std::array<int, kTabCount> tab_columns() {
  // Each name takes its length plus two blanks, starting at column 2: "History" (7) puts "Send" at
  // 11, and "Send" (4) puts "Receive" at 17.
  std::array<int, kTabCount> columns{};
  int column = 2;
  for (int i = 0; i < kTabCount; ++i) {
    columns[static_cast<std::size_t>(i)] = column;
    column += static_cast<int>(std::string_view(kTabNames[static_cast<std::size_t>(i)]).size()) + 2;
  }
  return columns;
}

std::string status_text(const StatusInfo& info, const std::function<std::string(std::int64_t)>& format,
                        const std::string& unit) {
  // The first state that applies wins, so balances appear only when the wallet is connected and up
  // to date.
  if (!info.has_network) return "Offline";
  if (!info.connected) return "Not connected";
  if (!info.up_to_date) return "Synchronizing...";
  std::string text = "Balance: " + format(info.confirmed) + " " + unit;
  // Compared with zero rather than tested for being positive, so a negative unconfirmed amount is
  // shown too.
  if (info.unconfirmed != 0) text += "  [" + format(info.unconfirmed) + " unconfirmed]";
  if (info.unmatured != 0) text += "  [" + format(info.unmatured) + " unmatured]";
  return text;
}

// `pos` may be any integer and wraps around the list. With 10 items, 4 rows and pos = -1 the
// selection is item 9, the first row shows item 6 and 4 rows are drawn. An empty list or no rows
// gives an all-zero view, which also avoids a remainder by zero.
ListView list_view(std::size_t items, int pos, int rows) {
  ListView view;
  if (items == 0 || rows <= 0) return view;
  const auto n = static_cast<long long>(items);
  long long selected = pos % n;
  // The remainder takes the sign of `pos`, so -1 % 10 is -1 and needs the length added to become
  // 9.
  if (selected < 0) selected += n;
  view.selected = static_cast<std::size_t>(selected);
  const auto visible = static_cast<std::size_t>(rows);
  view.count = std::min(items, visible);
  // The selection sits on the last row once it is past the first screen.
  view.first = view.selected >= visible ? view.selected - visible + 1 : 0;
  return view;
}

// ---------------------------------------------------------------------------

HistoryColumns history_columns(int maxx) {
  // Division in C++ truncates toward zero, as the layout wants.
  const int d = (maxx - 92) / 3;
  // A screen of 80 columns gives d = -4 and widths 20, 36, 10, 10; one of 122 gives d = 10 and 20,
  // 50, 24, 24. Narrow screens can make a width negative, which history_line clamps.
  return {20, 40 + d, 14 + d, 14 + d};
}

std::string history_description(std::string_view label) {
  // Cleaned before it is measured, so removed sequences do not count toward the 40 and the cut
  // cannot fall inside one.
  const std::string clean = sanitize_terminal_text(label);
  if (text_length(clean) > 40) return text_prefix(clean, 37) + "...";
  return clean;
}

std::string history_line(const HistoryColumns& columns, std::string_view date, std::string_view description,
                         std::string_view amount, std::string_view balance) {
  // A negative width becomes 0 here; cast directly, it would be an enormous size and align_right
  // would try to pad to it.
  auto width = [](int w) { return static_cast<std::size_t>(std::max(w, 0)); };
  return align_right(date, width(columns.date)) + align_right(description, width(columns.description)) +
         align_right(amount, width(columns.amount)) + align_right(balance, width(columns.balance));
}

std::string history_header(const HistoryColumns& columns) {
  return history_line(columns, "Date", "Description", "Amount", "Balance");
}

std::string history_date(bool confirmed, std::optional<std::int64_t> timestamp) {
  if (!confirmed) return "unconfirmed";
  if (!timestamp_to_datetime(timestamp)) return "------";
  return format_time(timestamp);
}

std::string addresses_header() { return address_line("Address", "Label"); }

std::string address_line(std::string_view address, std::string_view label) {
  return align_left(address, 35) + "  " + align_left(sanitize_terminal_text(label), 30);
}

std::string contacts_header() { return align_right("Key", 19) + "  " + align_right("Value", 15) + " "; }

std::string contact_line(std::string_view key, std::string_view name) {
  return align_right(key, 20) + "   " + align_right(sanitize_terminal_text(name), 45) + " ";
}

// ---------------------------------------------------------------------------

bool edit_field(std::string& text, const Key& key, bool numeric) {
  if (is_backspace(key)) {
    // Removes a whole character, however many bytes it has. Backspace on an empty field still
    // counts as taken.
    if (!text.empty()) text.resize(offset_of(text, text_length(text) - 1));
    return true;
  }
  if (key.function || key.code <= 0) return false;
  if (numeric) {
    // Takes any number of full stops; parse_coin_amount is what refuses a second one.
    if ((key.code >= '0' && key.code <= '9') || key.code == '.') {
      text += static_cast<char>(key.code);
      return true;
    }
    return false;
  }
  // Adding 0x40 gives the caret letter: Ctrl-A is 1 and becomes "^A", a tab is 9 and becomes "^I".
  if (key.code < 0x20) {
    text += '^';
    text += static_cast<char>(key.code + 0x40);
    return true;
  }
  if (key.code == 0x7F || key.code > 0x10FFFF) return false;
  utf8_append(text, static_cast<char32_t>(key.code));
  return true;
}

// The character scan runs before Decimal::parse and refuses signs, exponents and words such as
// "NaN", whatever the parser would accept. "1.5" gives one and a half times COIN, while "." fails
// for want of a digit.
std::optional<std::int64_t> parse_coin_amount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Digits and at most one full stop, and at least one digit.
  bool point = false;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  const std::optional<Decimal> value = Decimal::parse(text);
  if (!value || !value->is_finite()) return std::nullopt;
  const Decimal sats = *value * Decimal(COIN);
  // Tested while still a Decimal, so the conversion to an integer below only sees values within
  // the limit.
  if (sats > Decimal(MAX_OUTPUT_VALUE)) return std::nullopt;
  return sats.to_int64();
}

// ---------------------------------------------------------------------------

DialogState::DialogState(std::vector<DialogItem> items, bool buttons) : items_(std::move(items)), buttons_(buttons) {}

std::string DialogState::shown_value(const DialogItem& item) {
  if (!item.value) return {};
  // One asterisk for each character, not each byte.
  if (item.type == "password") return std::string(text_length(*item.value), '*');
  return *item.value;
}

// The order of the tests matters: closing keys and movement come first, then Enter on ok or
// cancel, and only what is left reaches the selected item.
DialogState::Outcome DialogState::handle_key(const Key& key) {
  const std::size_t n = element_count();
  // A dialog with no elements ends at once, which also keeps `% n` below from dividing by zero.
  if (n == 0) return Outcome::Done;
  const bool on_item = selected_ < items_.size();
  const bool edits_text =
      on_item && items_[selected_].type != "button" && items_[selected_].type != "list";
  if (!key.function && key.code == keys::kEscape) return Outcome::Done;
  // A "q" typed into a text field is text (a password or a host may hold
  // one); elsewhere it closes the dialog.
  if (!key.function && key.code == 'q' && !edits_text) return Outcome::Done;
  if (key.function && (key.code == keys::kLeft || key.code == keys::kUp)) {
    // Adding n before subtracting avoids unsigned wrap: with n = 5, moving back from 0 gives 4.
    selected_ = (selected_ + n - 1) % n;
    return Outcome::Open;
  }
  if (key.function && (key.code == keys::kRight || key.code == keys::kDown)) {
    selected_ = (selected_ + 1) % n;
    return Outcome::Open;
  }
  if (is_enter(key) && is_ok_selected()) return Outcome::Done;
  if (is_enter(key) && is_cancel_selected()) {
    result_.clear();
    return Outcome::Cancelled;
  }
  if (!on_item) return Outcome::Open;
  DialogItem& item = items_[selected_];
  if (item.type == "button") {
    result_["button"] = item.label;
    return Outcome::Done;
  }
  if (item.type == "list") {
    if (item.choices.empty()) return Outcome::Open;
    // Whatever key gets this far moves to the next choice. A value that is not among the choices
    // starts at the first, and the remainder wraps the last one round: with 3 choices, index 2
    // leads to 3 % 3 = 0.
    auto it = std::find(item.choices.begin(), item.choices.end(), item.value.value_or(""));
    std::size_t next = it == item.choices.end() ? 0 : static_cast<std::size_t>(it - item.choices.begin()) + 1;
    item.value = item.choices[next % item.choices.size()];
    result_[item.label] = *item.value;
    return Outcome::Open;
  }
  // Enter has to stop here, since edit_field would append it to the text as "^J" or "^M".
  if (is_enter(key)) return Outcome::Open;
  std::string value = item.value.value_or("");
  if (edit_field(value, key, item.type == "satoshis")) {
    item.value = value;
    // Only a taken key makes an entry, so items left alone stay absent from the result.
    result_[item.label] = value;
  }
  return Outcome::Open;
}

// ---------------------------------------------------------------------------

std::string network_server_text(const NetworkParameters& parameters) {
  if (parameters.auto_connect) return "auto-connect";
  return parameters.server ? parameters.server->to_str() : std::string();
}

std::variant<std::monostate, NetworkParameters, std::string> network_dialog_change(
    const NetworkParameters& current, const std::map<std::string, std::string>& entered) {
  const auto server_text = entered.find("server");
  const auto proxy_text = entered.find("proxy");
  // All edits go to a copy, so `current` is untouched when the server text fails to parse.
  NetworkParameters next = current;
  next.oneserver = false;
  if (server_text != entered.end()) {
    if (server_text->second == "auto-connect") {
      // Only the flag changes; the server from `current` stays in the parameters.
      next.auto_connect = true;
    } else {
      next.auto_connect = false;
      try {
        next.server = ServerAddr::from_str(server_text->second);
      } catch (const std::exception& e) {
        return std::string("Error:") + " " + e.what() + "\n" + "In doubt, type \"auto-connect\"";
      }
    }
  }
  if (server_text == entered.end() && proxy_text == entered.end()) return std::monostate{};
  if (proxy_text != entered.end()) next.proxy = deserialize_proxy(json(proxy_text->second));
  return next;
}

}  // namespace vantorel::text
