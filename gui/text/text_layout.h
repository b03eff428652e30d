// What the text front end shows, worked out without a terminal: tab bar,
// column layouts, the status line, list scrolling, the editing of fields,
// the dialog model and the reading of the network dialog.  The curses side
// (text_gui.cpp) only puts these on the screen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "network/network.h"

namespace vantorel::text {

// ---------------------------------------------------------------------------
// Keys

// One key press: a Unicode character, or (function) a curses key code.
struct Key {
  int code = 0;
  bool function = false;

  static Key character(int c) { return {c, false}; }
  static Key special(int c) { return {c, true}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// Key codes the model needs, the same numbers curses gives them.
namespace keys {
inline constexpr int kDown = 0402;
inline constexpr int kUp = 0403;
inline constexpr int kLeft = 0404;
inline constexpr int kRight = 0405;
inline constexpr int kBackspace = 0407;
inline constexpr int kEnter = 0527;
inline constexpr int kEscape = 27;
inline constexpr int kTab = 9;
constexpr int ctrl(char c) { return c & 0x1f; }
}  // namespace keys

bool is_enter(const Key& key);
bool is_backspace(const Key& key);

// ---------------------------------------------------------------------------
// Text measured in characters (code points), not bytes

std::size_t text_length(std::string_view text);
// The first `n` characters.
std::string text_prefix(std::string_view text, std::size_t n);
// The last `n` characters.
std::string text_tail(std::string_view text, std::size_t n);
// Padded with blanks on the left (right-aligned) or on the right; never cut.
std::string align_right(std::string_view text, std::size_t width);
std::string align_left(std::string_view text, std::size_t width);
// Padded or cut to exactly `width` characters.
std::string fit_to_width(std::string_view text, std::size_t width);

// Text chosen by somebody else (a server's banner, labels and contact
// names, which can come from imported files) made safe to draw:
// terminal escape and control sequences (CSI, OSC, DCS and the like, C1
// controls), control characters and the bidirectional overrides and
// isolates (U+202A..U+202E, U+2066..U+2069) are removed, tabs become a
// blank, line breaks stay, and bytes that are not UTF-8 become U+FFFD.
std::string sanitize_terminal_text(std::string_view text);

// ---------------------------------------------------------------------------
// Tabs, status line, lists

inline constexpr std::array<const char*, 6> kTabNames = {"History", "Send", "Receive", "Addresses", "Contacts",
                                                         "Banner"};
inline constexpr int kTabCount = static_cast<int>(kTabNames.size());
// The column at which each tab's " name " starts on row 0.
std::array<int, kTabCount> tab_columns();

// The words at the right end of the bottom row, and how far from the
// right edge they start.
inline constexpr const char* kStatusMenu = "Settings Network Quit";
inline constexpr int kStatusMenuOffset = 30;

struct StatusInfo {
  bool has_network = false;
  bool connected = false;
  bool up_to_date = false;
  std::int64_t confirmed = 0;
  std::int64_t unconfirmed = 0;
  std::int64_t unmatured = 0;
};
// The status text at the left of the bottom row.  `format` writes an
// amount with the wallet's configured unit (decimal point) and `unit` names
// that unit.
std::string status_text(const StatusInfo& info, const std::function<std::string(std::int64_t)>& format,
                        const std::string& unit);

// Which items of a list fit the rows it has, keeping the selected one on
// screen: the list scrolls as the selection moves past its last row.
struct ListView {
  std::size_t first = 0;     // index of the item on the first row
  std::size_t count = 0;     // number of rows drawn
  std::size_t selected = 0;  // index of the selected item
};
ListView list_view(std::size_t items, int pos, int rows);

// ---------------------------------------------------------------------------
// Tab layouts

struct HistoryColumns {
  int date = 20;
  int description = 40;
  int amount = 14;
  int balance = 14;
};
// The widths for a screen `maxx` columns wide: each but the date column
// grows or shrinks by (maxx - 92) / 3, truncated toward zero.
HistoryColumns history_columns(int maxx);
// A label made safe to draw (sanitize_terminal_text); one longer than 40
// characters is shown as its first 37 and "...".
std::string history_description(std::string_view label);
std::string history_header(const HistoryColumns& columns);
std::string history_line(const HistoryColumns& columns, std::string_view date, std::string_view description,
                         std::string_view amount, std::string_view balance);
// The date column of a history item: local "YYYY-MM-DD HH:MM" when
// confirmed, "------" when its time cannot be converted, else
// "unconfirmed".
std::string history_date(bool confirmed, std::optional<std::int64_t> timestamp);

std::string addresses_header();
// The label and the contact's name are made safe to draw first.
std::string address_line(std::string_view address, std::string_view label);
std::string contacts_header();
std::string contact_line(std::string_view key, std::string_view name);

// ---------------------------------------------------------------------------
// Editing

// Edits a field with one key: Backspace (8, 127 or the keypad's) removes
// the last character; a numeric field takes only digits and "."; any other
// field appends the key's printable form (a control key its caret
// notation, "^A").  Function keys and the key code 0 change nothing.
// Whether the key was taken.
bool edit_field(std::string& text, const Key& key, bool numeric);

// A coin amount typed by the user ("1.5") in base units, truncated; none
// for text that is not a non-negative decimal number.
std::optional<std::int64_t> parse_coin_amount(std::string_view text);

// ---------------------------------------------------------------------------
// Dialogs

struct DialogItem {
  std::string label;
  // "str", "password", "satoshis", "list" or "button".
  std::string type = "str";
  std::optional<std::string> value;
  std::vector<std::string> choices;  // for "list"
};

inline constexpr const char* kOkButton = "[  ok  ]";
inline constexpr const char* kCancelButton = "[cancel]";

// The state of an open dialog: its items, then (with buttons) ok and
// cancel, one of them selected.
class DialogState {
 public:
  enum class Outcome { Open, Done, Cancelled };

  DialogState(std::vector<DialogItem> items, bool buttons);

  // Left or Up and Right or Down move the selection (cyclic); Enter on ok
  // ends the dialog with the edited values, on cancel without them; "q"
  // (on a button) or Escape end it with the values edited so far; any
  // other key edits the selected item, and a button item ends the dialog
  // with its label under "button".
  Outcome handle_key(const Key& key);

  const std::vector<DialogItem>& items() const { return items_; }
  bool has_buttons() const { return buttons_; }
  // Items, then ok and cancel.
  std::size_t element_count() const { return items_.size() + (buttons_ ? 2 : 0); }
  std::size_t selected() const { return selected_; }
  bool is_ok_selected() const { return buttons_ && selected_ == items_.size(); }
  bool is_cancel_selected() const { return buttons_ && selected_ == items_.size() + 1; }
  // The edited items under their labels (and "button" for a pressed
  // button item).
  const std::map<std::string, std::string>& result() const { return result_; }
  // What an item shows: its value, as asterisks for a password.
  static std::string shown_value(const DialogItem& item);

 private:
  std::vector<DialogItem> items_;
  bool buttons_;
  std::size_t selected_ = 0;
  std::map<std::string, std::string> result_;
};

// ---------------------------------------------------------------------------
// The network dialog

// What the server item shows: "auto-connect", or the current server.
std::string network_server_text(const NetworkParameters& parameters);
// The parameters to apply after the dialog, from the entered "server" and
// "proxy" texts (each present only when edited): none when nothing was
// entered; the message to show when the server text does not parse (then
// nothing changes).
std::variant<std::monostate, NetworkParameters, std::string> network_dialog_change(
    const NetworkParameters& current, const std::map<std::string, std::string>& entered);

}  // namespace vantorel::text
