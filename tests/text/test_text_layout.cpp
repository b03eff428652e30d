// The text front end's layout and input model, without a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bitcoin.h"
#include "gui/text/text_layout.h"
#include "network/interface_base.h"

using namespace vantorel;
using namespace vantorel::text;

namespace {

// Keys come in two kinds. This one carries a code point, so 0xe9 typed into a field is stored as
// the two bytes of U+00E9. Control characters such as 8, 127 and Escape are also passed this way.
Key ch(int c) { return Key::character(c); }
// Key codes of the terminal library, such as arrows and function keys. They are kept apart from
// characters so that a code like 0410 is not taken for text.
Key special(int c) { return Key::special(c); }

}  // namespace

// The date column stays at 20. The other three share one step, (maxx - 92) / 3, added to 40, 14
// and 14: at 200 columns 108 / 3 = 36 gives 76, 50 and 50. The 81-column case pins the rounding,
// since rounding down would give -4 and the widths of an 80-column screen.
TEST(TextLayout, HistoryColumnsFollowTheScreenWidth) {
  struct {
    int maxx;
    HistoryColumns expected;
  } cases[] = {
      {92, {20, 40, 14, 14}},
      {80, {20, 36, 10, 10}},   // (80 - 92) / 3 = -4
      {81, {20, 37, 11, 11}},   // -11 / 3 truncates toward zero: -3
      {100, {20, 42, 16, 16}},  // 8 / 3 = 2
      {200, {20, 76, 50, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxx);
    const HistoryColumns got = history_columns(c.maxx);
    EXPECT_EQ(got.date, c.expected.date);
    EXPECT_EQ(got.description, c.expected.description);
    EXPECT_EQ(got.amount, c.expected.amount);
    EXPECT_EQ(got.balance, c.expected.balance);
  }
  // On 80 columns a line is exactly 76 characters, right-aligned per column.
  const HistoryColumns narrow = history_columns(80);
  // The widths add up to 20 + 36 + 10 + 10 = 76. Each text ends at the right edge of its column,
  // so "rent" gets 36 - 4 = 32 blanks before it.
  const std::string line = history_line(narrow, "2026-12-16 12:00", "rent", "-1.5", "3.25");
  EXPECT_EQ(text_length(line), 76u);
  EXPECT_EQ(line, std::string(4, ' ') + "2026-12-16 12:00" + std::string(32, ' ') + "rent" + std::string(6, ' ') +
                      "-1.5" + std::string(6, ' ') + "3.25");
  EXPECT_EQ(history_header(narrow).substr(0, 20), std::string(16, ' ') + "Date");
}

// The limit is 40 characters with the dots included: a longer label keeps its first 37 and gains
// "...", which makes 40 again.
TEST(TextLayout, LongLabelsAreCut) {
  const std::string forty(40, 'a');
  EXPECT_EQ(history_description(forty), forty);
  const std::string forty_one = std::string(37, 'b') + "cdef";
  EXPECT_EQ(history_description(forty_one), std::string(37, 'b') + "...");
  EXPECT_EQ(history_description(""), "");
  // Characters, not bytes: 41 two-byte letters keep 37 whole letters.
  std::string accents;
  for (int i = 0; i < 41; ++i) accents += "\xc3\xa9";
  const std::string cut = history_description(accents);
  EXPECT_EQ(text_length(cut), 40u);
  // 37 letters of two bytes each are 74 bytes. A cut counted in bytes would end elsewhere and
  // could split a letter.
  EXPECT_EQ(cut.substr(0, 74), accents.substr(0, 74));
  EXPECT_EQ(cut.substr(74), "...");
}

TEST(TextLayout, RowsArePaddedOrCutToTheWidth) {
  EXPECT_EQ(fit_to_width("abc", 5), "abc  ");
  EXPECT_EQ(fit_to_width("abcdef", 3), "abc");
  EXPECT_EQ(fit_to_width("", 2), "  ");
  // The width counts characters: two euro signs fill two columns and take six bytes.
  EXPECT_EQ(fit_to_width("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 2), "\xe2\x82\xac\xe2\x82\xac");
  // The address is padded to 35 columns, two blanks follow, and the label is padded to 30:
  // "savings" has 7 characters, hence 23 blanks.
  EXPECT_EQ(address_line("ltc1qxyz", "savings"), "ltc1qxyz" + std::string(27, ' ') + "  savings" + std::string(23, ' '));
  EXPECT_EQ(contacts_header(), std::string(16, ' ') + "Key  " + std::string(10, ' ') + "Value ");
  // The key is right-aligned in 20 columns, three blanks follow, then the name right-aligned in 45
  // and one closing blank.
  EXPECT_EQ(contact_line("key", "Bob"), std::string(17, ' ') + "key   " + std::string(42, ' ') + "Bob ");
}

TEST(TextLayout, TabBarAndStatusLine) {
  const auto columns = tab_columns();
  EXPECT_EQ(columns[0], 2);
  // Each name is drawn with a blank on both sides, so a tab takes its length plus two: "History"
  // starts at 2 and the next tab at 11.
  EXPECT_EQ(columns[1], 2 + 7 + 2);   // after " History "
  EXPECT_EQ(columns[5], 2 + 9 + 6 + 9 + 11 + 10);

  // status_text gets the amount format and the unit from its caller, so the decimals expected
  // below ("3.0", "2.50000000") are this lambda's.
  auto fmt = [](std::int64_t v) { return std::to_string(v / 100'000'000) + "." + std::to_string(v % 100'000'000); };
  struct {
    // The three flags are decided in order and the first false one settles the text, which is why
    // the balance of 5 never shows in the first four cases. A bracketed figure appears only when
    // its amount is not zero.
    StatusInfo info;
    std::string expected;
  } cases[] = {
      {{false, false, false, 5, 0, 0}, "Offline"},
      {{true, false, false, 5, 0, 0}, "Not connected"},
      {{true, false, true, 5, 0, 0}, "Not connected"},
      {{true, true, false, 5, 0, 0}, "Synchronizing..."},
      {{true, true, true, 112345678, 0, 0}, "Balance: 1.12345678 LTC"},
      {{true, true, true, 112345678, 300000000, 0}, "Balance: 1.12345678 LTC  [3.0 unconfirmed]"},
      {{true, true, true, 0, 0, 250000000}, "Balance: 0.0 LTC  [2.50000000 unmatured]"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.info, fmt, "LTC"), c.expected);
}

// The position is first reduced modulo the number of items, with -1 becoming the last one. The
// list then starts at the smallest row that keeps the selection visible: for item 99 on 10 rows,
// 99 - 10 + 1 = 90.
TEST(TextLayout, ListsScrollToKeepTheSelectionOnScreen) {
  struct {
    std::size_t items;
    int pos, rows;
    ListView expected;
  } cases[] = {
      {0, 3, 10, {0, 0, 0}},
      {5, 0, 10, {0, 5, 0}},
      {5, 7, 10, {0, 5, 2}},       // the position wraps over the items
      {100, 9, 10, {0, 10, 9}},    // the last row of the first screen
      {100, 10, 10, {1, 10, 10}},  // one past it: the list moves by one
      {100, 99, 10, {90, 10, 99}},
      {100, -1, 10, {90, 10, 99}},
      {3, 1, 0, {0, 0, 0}},        // no room at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " " + std::to_string(c.pos));
    const ListView v = list_view(c.items, c.pos, c.rows);
    EXPECT_EQ(v.first, c.expected.first);
    EXPECT_EQ(v.count, c.expected.count);
    EXPECT_EQ(v.selected, c.expected.selected);
    // With no items or no rows the view is all zeros, and no selection can lie inside an empty
    // range.
    if (v.count > 0) {
      EXPECT_GE(v.selected, v.first);
      EXPECT_LT(v.selected, v.first + v.count);
    }
  }
}

// The return value tells whether the field took the key, not whether the text changed: a backspace
// in an empty field is taken and changes nothing. A refused key must leave the text as it was.
TEST(TextLayout, FieldEditing) {
  struct {
    std::string before;
    Key key;
    bool numeric;
    std::string after;
    bool taken;
  } cases[] = {
      {"ab", ch('c'), false, "abc", true},
      {"ab", ch(127), false, "a", true},
      {"ab", ch(8), false, "a", true},
      {"ab", special(keys::kBackspace), false, "a", true},
      {"", ch(127), false, "", true},
      {"a\xc3\xa9", ch(127), false, "a", true},  // a whole character goes
      {"a", ch(0xe9), false, "a\xc3\xa9", true},
      {"a", ch(1), false, "a^A", true},            // caret notation
      {"a", special(0410), false, "a", false},     // a function key
      {"a", ch(0), false, "a", false},
      {"1", ch('5'), true, "15", true},
      {"1", ch('.'), true, "1.", true},
      {"1", ch('x'), true, "1", false},
      {"1", ch('-'), true, "1", false},
  };
  for (const auto& c : cases) {
    std::string text = c.before;
    SCOPED_TRACE(c.before + " " + std::to_string(c.key.code));
    EXPECT_EQ(edit_field(text, c.key, c.numeric), c.taken);
    EXPECT_EQ(text, c.after);
  }
}

// Digits beyond the eighth decimal are dropped, not rounded: 0.000000019 is 1.9 base units and
// gives 1. One side of the point may be empty but not both, and malformed text gives no value
// instead of zero.
TEST(TextLayout, CoinAmountsAreTruncatedToBaseUnits) {
  struct {
    std::string text;
    std::optional<std::int64_t> sats;
  } cases[] = {
      {"1.5", 150'000'000},
      {"0.00000001", 1},
      {"0.000000019", 1},  // truncated
      {"1", 100'000'000},
      {".5", 50'000'000},
      {"5.", 500'000'000},
      {"0", 0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"84000000.00000001", std::nullopt},  // above the supply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_coin_amount(c.text), c.sats);
  }
}

TEST(TextLayout, ServerTextsAreMadeSafeToDraw) {
  struct {
    // Some inputs are split into two literals because a hex escape takes every hex digit that
    // follows: "\x1bcX" would read the "c" as part of the number.
    std::string in, out;
  } cases[] = {
      {"Welcome\r\nto the server", "Welcome\nto the server"},
      {"\x1b[2J\x1b[31mred\x1b[0m", "red"},
      {"title\x1b]0;owned\x07 after", "title after"},
      {"osc\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "osclink"},
      {"dcs\x1bP1;2qdata\x1b\\ end", "dcs end"},
      {"keys\x1b" "cX", "keysX"},
      {"c1 \xc2\x9b" "31m csi", "c1  csi"},
      {"bell\x07 nul\x01 del\x7f", "bell nul del"},
      {"tab\there", "tab here"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"rtl \xe2\x80\xaeoverride", "rtl override"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"cut at the end \x1b[", "cut at the end "},
  };
  // Line feeds stay, tabs turn into blanks and an invalid byte becomes U+FFFD. A title sequence
  // may end with BEL or with ESC and a backslash, and a sequence cut off by the end of the text is
  // dropped too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_terminal_text(c.in), c.out);
  }
}

// Labels and contact names come from the user, from imported label and
// contact files and from payment requests: they are drawn only after the
// same cleaning as a server's banner.
TEST(TextLayout, LabelsAreMadeSafeToDraw) {
  const std::string rlo = "\xe2\x80\xae";  // U+202E RIGHT-TO-LEFT OVERRIDE
  struct {
    std::string label, shown;
  } cases[] = {
      {"rent " + rlo + "0.1 LTC", "rent 0.1 LTC"},
      {"\x1b[2J\x1b]0;title\x07paid", "paid"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"tab\there", "tab here"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(history_description(c.label), c.shown);
    // The expected rows are padded from the cleaned label. Padding the raw one would count
    // characters that are never drawn and shift the columns.
    EXPECT_EQ(address_line("ltc1qxyz", c.label), align_left("ltc1qxyz", 35) + "  " + align_left(c.shown, 30));
    EXPECT_EQ(contact_line("key", c.label), align_right("key", 20) + "   " + align_right(c.shown, 45) + " ");
  }
  // What is cut is the cleaned label: escape sequences and overrides take
  // no room, and the cut never leaves half of one behind.
  const std::string forty(40, 'a');
  EXPECT_EQ(history_description("\x1b[31m" + forty + rlo), forty);
  // Cleaned, the label has 36 + 5 = 41 characters, one too many, so 37 remain: the 36 b's and the
  // "c".
  EXPECT_EQ(history_description(std::string(36, 'b') + "\x1b[31mcdefg"), std::string(36, 'b') + "c...");
}

// ---------------------------------------------------------------------------

namespace {

// One text field that starts as "0.001". The final true adds the [ok] and [cancel] elements after
// the items.
DialogState settings_dialog() { return DialogState({{"Default fee", "satoshis", std::string("0.001"), {}}}, true); }

}  // namespace

TEST(TextDialog, OkEscapeAndCancel) {
  {
    // Escape keeps what was typed, as ok does.
    DialogState d = settings_dialog();
    // 127 deletes the last character, so "0.001" becomes "0.00" and the "2" makes it "0.002".
    EXPECT_EQ(d.handle_key(ch(127)), DialogState::Outcome::Open);
    EXPECT_EQ(d.handle_key(ch('2')), DialogState::Outcome::Open);
    EXPECT_EQ(d.handle_key(ch(keys::kEscape)), DialogState::Outcome::Done);
    EXPECT_EQ(d.result().at("Default fee"), "0.002");
  }
  {
    DialogState d = settings_dialog();
    d.handle_key(ch('5'));
    d.handle_key(special(keys::kDown));
    EXPECT_TRUE(d.is_ok_selected());
    EXPECT_EQ(d.handle_key(ch('\n')), DialogState::Outcome::Done);
    EXPECT_EQ(d.result().at("Default fee"), "0.0015");
  }
  {
    DialogState d = settings_dialog();
    d.handle_key(ch('5'));
    d.handle_key(special(keys::kDown));
    // Down went from the field to ok; Right goes on to cancel, the last element.
    d.handle_key(special(keys::kRight));
    EXPECT_TRUE(d.is_cancel_selected());
    EXPECT_EQ(d.handle_key(ch('\r')), DialogState::Outcome::Cancelled);
    // The "5" typed before is discarded: cancelling hands no edits to the caller.
    EXPECT_TRUE(d.result().empty());
  }
  {
    // Nothing edited: nothing in the result.
    DialogState d = settings_dialog();
    EXPECT_EQ(d.handle_key(ch(keys::kEscape)), DialogState::Outcome::Done);
    // Only edited items are reported, so a caller must read a missing entry as "unchanged",
    // although the outcome is Done.
    EXPECT_TRUE(d.result().empty());
  }
}

TEST(TextDialog, SelectionCyclesAndQOnlyClosesOutsideTextFields) {
  DialogState d({{"Password", "password", std::string(), {}}}, true);
  EXPECT_EQ(d.element_count(), 3u);
  // The elements form a ring of field, ok and cancel: Up from the first reaches the last, and
  // Right from the last returns to the first.
  d.handle_key(special(keys::kUp));
  EXPECT_TRUE(d.is_cancel_selected());
  d.handle_key(special(keys::kRight));
  EXPECT_EQ(d.selected(), 0u);
  // A "q" in a password is part of it.
  for (int c : {'q', 'u', 'i', 't'}) EXPECT_EQ(d.handle_key(ch(c)), DialogState::Outcome::Open);
  // The mask has one star per character, while the result below holds the real text.
  EXPECT_EQ(DialogState::shown_value(d.items()[0]), "****");
  d.handle_key(special(keys::kDown));
  EXPECT_EQ(d.handle_key(ch('q')), DialogState::Outcome::Done);
  EXPECT_EQ(d.result().at("Password"), "quit");
}

TEST(TextDialog, ButtonsAndLists) {
  // Without the ok and cancel elements the four buttons are the whole ring. Enter on one ends the
  // dialog and reports its label under the fixed name "button".
  DialogState popup({{"Copy", "button", std::nullopt, {}},
                     {"Pay to", "button", std::nullopt, {}},
                     {"Edit label", "button", std::nullopt, {}},
                     {"Delete", "button", std::nullopt, {}}},
                    false);
  EXPECT_EQ(popup.element_count(), 4u);
  popup.handle_key(special(keys::kDown));
  popup.handle_key(special(keys::kDown));
  EXPECT_EQ(popup.handle_key(ch('\n')), DialogState::Outcome::Done);
  EXPECT_EQ(popup.result().at("button"), "Edit label");

  DialogState list({{"Unit", "list", std::string("mLTC"), {"LTC", "mLTC", "sat"}}}, true);
  // On a list Enter does not close the dialog but moves to the next choice. Another key such as
  // "x" does the same, and after "sat" the choice wraps to "LTC".
  list.handle_key(ch('\n'));
  EXPECT_EQ(list.items()[0].value, "sat");
  list.handle_key(ch('x'));
  EXPECT_EQ(list.items()[0].value, "LTC");
  EXPECT_EQ(list.handle_key(ch('q')), DialogState::Outcome::Done);
  EXPECT_EQ(list.result().at("Unit"), "LTC");
}

TEST(TextDialog, NetworkDialogEntries) {
  NetworkParameters current;
  current.server = ServerAddr("127.0.0.1", 50001, std::string("t"));
  current.auto_connect = false;
  current.oneserver = true;
  EXPECT_EQ(network_server_text(current), "127.0.0.1:50001:t");

  // The result has three forms: monostate when nothing was edited, new parameters, or a message
  // for the user as a string.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(network_dialog_change(current, {})));

  auto automatic = network_dialog_change(current, {{"server", "auto-connect"}});
  ASSERT_TRUE(std::holds_alternative<NetworkParameters>(automatic));
  const auto& on = std::get<NetworkParameters>(automatic);
  EXPECT_TRUE(on.auto_connect);
  // Automatic choice and staying on one server exclude each other, so "auto-connect" clears
  // oneserver. The server itself is kept.
  EXPECT_FALSE(on.oneserver);
  EXPECT_EQ(on.server, current.server);
  EXPECT_EQ(network_server_text(on), "auto-connect");

  auto chosen = network_dialog_change(current, {{"server", "example.org:50002:s"}});
  ASSERT_TRUE(std::holds_alternative<NetworkParameters>(chosen));
  EXPECT_FALSE(std::get<NetworkParameters>(chosen).auto_connect);
  EXPECT_EQ(std::get<NetworkParameters>(chosen).server, ServerAddr("example.org", 50002, std::string("s")));

  // In turn: no port, no protocol letter, a port that is not a number, and an empty text. The last
  // is an edit that was made, unlike a missing "server" entry, so it is refused instead of
  // ignored.
  for (const char* bad : {"127.0.0.1", "host:50001", "host:port:t", ""}) {
    SCOPED_TRACE(bad);
    auto refused = network_dialog_change(current, {{"server", bad}});
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    const std::string& message = std::get<std::string>(refused);
    EXPECT_EQ(message.rfind("Error: ", 0), 0u) << message;
    EXPECT_NE(message.find("\nIn doubt, type \"auto-connect\""), std::string::npos) << message;
  }

  auto proxied = network_dialog_change(current, {{"proxy", "socks5:127.0.0.1:9050::"}});
  ASSERT_TRUE(std::holds_alternative<NetworkParameters>(proxied));
  const auto& p = std::get<NetworkParameters>(proxied);
  ASSERT_TRUE(p.proxy.has_value());
  EXPECT_EQ(p.proxy->at("host"), "127.0.0.1");
  EXPECT_EQ(p.proxy->at("port"), "9050");
  // Editing only the proxy must leave the server and the automatic choice as they were.
  EXPECT_EQ(p.server, current.server);
  EXPECT_FALSE(p.auto_connect);

  // "none" is an edit as well: it yields parameters whose proxy is empty, not the monostate of an
  // untouched dialog.
  auto no_proxy = network_dialog_change(current, {{"proxy", "none"}});
  ASSERT_TRUE(std::holds_alternative<NetworkParameters>(no_proxy));
  EXPECT_FALSE(std::get<NetworkParameters>(no_proxy).proxy.has_value());
}
