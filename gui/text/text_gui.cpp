// The text front end.  Everything that touches the screen runs on the main
// thread ("GUI").  The event loop only marks the screen as stale and wakes
// the key loop through a pipe; the key loop then rebuilds and redraws.
#include "gui/text/text_gui.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/daemon.h"
#include "app/run_vantorel.h"
#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/fee_policy.h"
#include "core/format.h"
#include "core/logging.h"
#include "core/plain_text.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/transaction.h"
#include "gui/text/text_layout.h"
#include "network/network.h"
#include "wallet/contacts.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"

#include <qrencode.h>

// Functions only: curses' macros (erase, clear, timeout, ...) would collide
// with C++ names.
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

namespace vantorel {

namespace text {
namespace {

// A screen-library call failed; the front end ends with the curses message.
class CursesError : public std::runtime_error {
 public:
  CursesError() : std::runtime_error("Error with curses. Is your screen too small?") {}
};

// Splits at each newline and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives
// one empty line. The `<=` in the loop matters for both, since `start` may then equal the size.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Lines of at most `width` characters, broken at blanks where possible.
std::vector<std::string> wrap_lines(const std::string& text, std::size_t width) {
  // Each input line is wrapped by itself, so existing line breaks and empty lines survive. `width`
  // must be positive: an empty head would cut nothing off and the inner loop would not advance.
  std::vector<std::string> out;
  for (std::string line : split_lines(text)) {
    while (text_length(line) > width) {
      std::string head = text_prefix(line, width);
      std::size_t cut = head.rfind(' ');
      // With no blank in the head, or one only at its very start, the word is cut hard at the
      // width: "abcdefghij" at width 4 becomes "abcd", "efgh", "ij".
      if (cut == std::string::npos || cut == 0) cut = head.size();
      out.push_back(line.substr(0, cut));
      // The blank at the break is dropped so the next line does not start with it. At width 8,
      // "hello world" has the head "hello wo", breaks at 5 and leaves "world".
      line = line.substr(cut < line.size() && line[cut] == ' ' ? cut + 1 : cut);
    }
    out.push_back(line);
  }
  return out;
}

// Ties one wallet to one curses screen. main() repeats the same turn: rebuild stale data, draw the
// current tab, wait for a key, act on it. Dialogs run nested inside that turn with their own
// draw-and-wait loops. Setting tab_ to -1 is how any depth of this asks for the end: a dialog
// seeing it returns, and main() then leaves its loop.
class VantorelGui final : public ::vantorel::VantorelGui {
 public:
  VantorelGui(SimpleConfig& config, Daemon& daemon);
  ~VantorelGui() override;

  void main() override;
  // Nothing to do here: the key loop notices a stop signal by itself in next_key().
  void stop() override {}

  // The event handler: runs on the event loop and only wakes the key loop.
  void update(const std::string& event);

 private:
  // ---- screen
  void start_screen();
  void end_screen();
  void refresh_size();
  void put(WINDOW* win, int y, int x, const std::string& text, attr_t attr = A_NORMAL);
  void draw_border();
  void draw_status();
  void draw_tab();
  void draw_list(const std::vector<std::string>& items, const std::optional<std::string>& header);
  std::size_t list_rows() const;
  // The next key, or none when the screen must be redrawn (an update came,
  // the terminal was resized or a stop signal arrived).  With `for_dialog`
  // updates do not interrupt the wait.  Keys are read through `from`
  // (default: the main screen), which curses brings up to date first.
  std::optional<Key> next_key(bool for_dialog = false, WINDOW* from = nullptr);
  void rebuild_if_stale();

  // ---- tabs
  void handle_key(const Key& key);
  void run_history_tab(const Key& key);
  void run_send_tab(const Key& key);
  void run_contacts_tab(const Key& key);
  void draw_history();
  void draw_send();
  void draw_receive();
  void draw_addresses();
  void draw_contacts();
  void draw_banner();
  std::vector<std::string> address_lines() const;
  std::vector<std::pair<std::string, ContactEntry>> contact_items() const;
  std::vector<std::string> banner_lines() const;
  void update_history();

  // ---- dialogs
  void show_message(const std::string& text, bool wait = true);
  std::optional<std::map<std::string, std::string>> run_dialog(const std::string& title,
                                                               std::vector<DialogItem> items, int interval = 2,
                                                               bool buttons = true, int y_pos = 3);
  std::optional<std::string> run_popup(const std::string& title, const std::vector<std::string>& labels);
  std::optional<std::string> password_dialog();
  std::optional<std::string> edit_line(int y, int x, int width);
  void network_dialog();
  void settings_dialog();
  void do_send();
  void do_clear();

  SimpleConfig& config_;
  Daemon& daemon_;
  // Null when the daemon runs without a network; sending, the banner and the network dialog check
  // for that.
  std::shared_ptr<Network> network_;
  std::shared_ptr<Abstract_Wallet> wallet_;

  SCREEN* screen_ = nullptr;
  WINDOW* stdscr_ = nullptr;
  // Created once by start_screen() and reused for each message, so show_message() has nothing to
  // allocate or free.
  WINDOW* message_window_ = nullptr;
  int maxy_ = 0;
  int maxx_ = 0;
  // True between a successful newterm and end_screen(); it makes end_screen() harmless to call
  // twice.
  bool screen_started_ = false;

  // Index of the current tab, or -1 to end the main loop.
  int tab_ = 0;
  int pos_ = 0;
  // Number of positions in the current tab, set anew whenever a tab is drawn. handle_key() keeps
  // pos_ within 0 to maxpos_ - 1.
  int maxpos_ = 1;
  int popup_pos_ = 0;
  // The row on screen of the selected list item as last drawn.
  int selected_row_ = 2;

  std::string str_recipient_;
  std::string str_description_;
  std::string str_amount_;
  std::string str_fee_;
  std::vector<std::string> history_;
  // The screen width the history lines were made for.
  int history_width_ = -1;

  // Read end first, write end second. update() writes a byte from the event loop, and next_key()
  // polls the read end together with the keyboard.
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stale_{false};
  CallbackHandle callbacks_;
};

// ---------------------------------------------------------------------------
// Start-up

VantorelGui::VantorelGui(SimpleConfig& config, Daemon& daemon)
    : config_(config), daemon_(daemon), network_(daemon.network()) {
  const std::string path = config.get_wallet_path();
  WalletStorage storage(path);
  if (!storage.file_exists()) {
    std::cout << "Wallet not found. try 'vantorel-ltc create'" << std::endl;
    sys_exit(1);
  }
  std::optional<std::string> password;
  // An empty answer is tried as it stands: the storage then says it is wrong.
  if (storage.is_encrypted()) password = prompt_password("Password:", /*confirm=*/false).value_or("");
  // The daemon opens, starts and keeps the wallet, and saves it at its stop.
  wallet_ = daemon.load_wallet(path, password, /*manual_upgrades=*/false);
  // Thrown while the terminal is still in its normal state, so the message can be printed as
  // ordinary text. The same holds for the password prompt above: both must come before
  // start_screen().
  if (!wallet_) throw VantorelError("This wallet cannot be opened here; open it with the Qt front end.");

  // Non-blocking at both ends: a full pipe must not hold up the event loop in update(), and the
  // draining loop in rebuild_if_stale() ends when a read finds nothing.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw FileSystemError(errno, std::string("cannot create the wake-up pipe: ") + std::strerror(errno));
  // The screen size is still 0 here, so the lines are made for 80 columns and history_width_
  // becomes 0. The first draw_history() sees another width and builds them again.
  update_history();
  start_screen();
  // The terminal belongs to the screen now: log lines go to the log file.
  set_console_logging_enabled(false);
  // Registered last, because an event may arrive at once and update() needs the pipe to exist.
  callbacks_ = register_callback({"wallet_updated", "network_updated", "banner", "verified"},
                                 [this](const std::string& event, const EventArgs&) { update(event); });
}

VantorelGui::~VantorelGui() {
  // The subscription goes before the pipe is closed, since update() writes to it. Console logging
  // comes back only after the screen has been given up, or log lines would land in the curses
  // display.
  callbacks_.reset();
  end_screen();
  set_console_logging_enabled(true);
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
}

void VantorelGui::update(const std::string&) {
  // The flag is set before the byte is written. The other way round, the key loop could drain the
  // byte while handling an earlier event, find no flag yet, and sleep through its whole poll
  // before noticing.
  stale_.store(true);
  const char byte = 1;
  // A full pipe already wakes the loop.
  [[maybe_unused]] const ssize_t n = ::write(wake_pipe_[1], &byte, 1);
}

void VantorelGui::start_screen() {
  // The terminal's character encoding only: numbers are never written in
  // the process locale.
  std::setlocale(LC_CTYPE, "");
  // newterm reports failure by returning null, whereas initscr would end the process; this way the
  // caller gets an exception.
  screen_ = ::newterm(nullptr, stdout, stdin);
  if (screen_ == nullptr) throw VantorelError("Error with curses: this is not a terminal.");
  ::set_term(screen_);
  stdscr_ = stdscr;
  // Set as soon as there is a screen to undo, so that end_screen() works even if a later step of
  // the start-up fails.
  screen_started_ = true;
  ::noecho();
  ::cbreak();
  ::keypad(stdscr_, TRUE);
  ::set_escdelay(25);
  // Pair 1 is for entry fields, pair 2 for buttons. Pair 3 is for the QR code, whose dark modules
  // are drawn in the foreground colour and so need black on white.
  if (::has_colors()) {
    ::start_color();
    ::use_default_colors();
    ::init_pair(1, COLOR_WHITE, COLOR_BLUE);
    ::init_pair(2, COLOR_WHITE, COLOR_CYAN);
    ::init_pair(3, COLOR_BLACK, COLOR_WHITE);
  }
  ::curs_set(0);
  refresh_size();
  message_window_ = ::newwin(10, 50, 5, 5);
  if (message_window_ == nullptr) {
    // This runs inside the constructor, and a destructor is not called for an object whose
    // constructor throws. The terminal has to be restored here.
    end_screen();
    throw CursesError();
  }
  ::keypad(message_window_, TRUE);
}

void VantorelGui::end_screen() {
  // main() ends the screen on its way out and the destructor calls this again; the second call
  // must find nothing to do.
  if (!screen_started_) return;
  screen_started_ = false;
  // The window is deleted before the screen it belongs to. After this function stdscr_ no longer
  // points to a live window, so nothing may be drawn.
  if (message_window_ != nullptr) ::delwin(std::exchange(message_window_, nullptr));
  ::nocbreak();
  ::keypad(stdscr_, FALSE);
  ::echo();
  ::curs_set(1);
  ::endwin();
  ::delscreen(std::exchange(screen_, nullptr));
}

void VantorelGui::refresh_size() { getmaxyx(stdscr_, maxy_, maxx_); }

// ---------------------------------------------------------------------------
// Main loop

void VantorelGui::main() {
  install_daemon_stop_signals();
  // Raw mode delivers Ctrl+C, Ctrl+Q and Ctrl+S as plain characters instead of an interrupt signal
  // or terminal flow control. handle_key() relies on this for its shortcuts.
  try {
    ::raw();
    while (tab_ != -1) {
      rebuild_if_stale();
      refresh_size();
      ::werase(stdscr_);
      // The tab comes before the border: put() clips at the window's edge, not at the frame, so a
      // long text can run over the right border, which is then drawn over it.
      draw_tab();
      draw_border();
      ::wrefresh(stdscr_);
      const std::optional<Key> key = next_key();
      if (key) handle_key(*key);
    }
  } catch (...) {
    // The terminal is restored before the exception travels on, so that whoever reports it writes
    // to a normal screen.
    end_screen();
    throw;
  }
  end_screen();
}

void VantorelGui::rebuild_if_stale() {
  // Cleared before the rebuild, not after: an event that arrives while update_history() runs sets
  // the flag again and causes another rebuild on the next turn.
  if (!stale_.exchange(false)) return;
  char buffer[64];
  // Empties the pipe, or the next poll would return at once. However many events have piled up,
  // one rebuild covers them.
  while (::read(wake_pipe_[0], buffer, sizeof buffer) > 0) {
  }
  update_history();
}

std::optional<Key> VantorelGui::next_key(bool for_dialog, WINDOW* from) {
  // curses cannot wait on the wake-up pipe, so waiting is split in two: a curses read that never
  // blocks, then a poll on the raw descriptors. Input that curses has already buffered is
  // therefore consumed before the poll, which would not see it.
  WINDOW* win = from != nullptr ? from : stdscr_;
  while (true) {
    // Looked at on every turn. As the poll below lasts at most one second, a stop is noticed
    // within about that time even if no key is pressed. Setting tab_ also ends a dialog that is
    // waiting here.
    if (stop_signal_received()) {
      tab_ = -1;
      return std::nullopt;
    }
    ::wtimeout(win, 0);
    wint_t ch = 0;
    const int kind = ::wget_wch(win, &ch);
    if (kind == KEY_CODE_YES) {
      if (ch == KEY_RESIZE) {
        refresh_size();
        // The main loop must redraw for the new size. A dialog just keeps waiting, with maxy_ and
        // maxx_ already updated.
        if (!for_dialog) return std::nullopt;
        continue;
      }
      return Key::special(static_cast<int>(ch));
    }
    if (kind == OK) {
      // Code 0 stands for "no key" in handle_key(), so a NUL character is not passed on.
      if (ch == 0) continue;
      return Key::character(static_cast<int>(ch));
    }
    // Reached only when no key is pending, so typed keys go before a redraw. The flag must be
    // tested before polling, because its byte may already have been drained.
    if (!for_dialog && stale_.load()) return std::nullopt;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // A dialog polls the keyboard alone. With the pipe included, an unread wake-up byte would make
    // each poll return immediately and the loop would spin; byte and flag stay in place until the
    // main loop resumes.
    const int ready = ::poll(fds, for_dialog ? 1 : 2, 1000);
    // An interrupted poll is normal: a resize or stop signal causes it, and the next turn of the
    // loop picks up either one.
    if (ready < 0 && errno != EINTR) throw CursesError();
    // A hang-up counts only once no input is left; while POLLIN is also set, the remaining keys
    // are read first.
    if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      // The terminal went away.
      tab_ = -1;
      return std::nullopt;
    }
  }
}

void VantorelGui::handle_key(const Key& key) {
  const int previous_tab = tab_;
  // Keys are offered in two stages: movement, quitting and the dialog shortcuts work on every tab,
  // and only what remains goes to the tab's own handler.
  bool global = true;
  if (key.function && key.code == KEY_RIGHT) {
    tab_ = (tab_ + 1) % kTabCount;
  } else if (key.function && key.code == KEY_LEFT) {
    // Adding kTabCount first keeps the remainder from going negative: Left on tab 0 leads to
    // kTabCount - 1, the last tab.
    tab_ = (tab_ + kTabCount - 1) % kTabCount;
  } else if ((key.function && key.code == KEY_DOWN) || (!key.function && key.code == keys::kTab)) {
    ++pos_;
  } else if (key.function && key.code == KEY_UP) {
    --pos_;
  } else if (!key.function && (key.code == keys::ctrl('W') || key.code == keys::ctrl('C') ||
                               key.code == keys::ctrl('X') || key.code == keys::ctrl('Q'))) {
    tab_ = -1;
  } else if (!key.function && key.code == keys::ctrl('N')) {
    network_dialog();
  } else if (!key.function && key.code == keys::ctrl('S')) {
    settings_dialog();
  } else {
    global = false;
  }
  if (global) {
    // maxpos_ still belongs to the tab drawn last, so a position carried over could not be checked
    // against the new one; starting at 0 fits any tab.
    if (tab_ != previous_tab && tab_ != -1) pos_ = 0;
    // The selection stops at both ends instead of wrapping. The inner max handles an empty list:
    // maxpos_ is 0 there, and std::clamp requires its upper bound not to be below the lower.
    pos_ = std::clamp(pos_, 0, std::max(maxpos_ - 1, 0));
    return;
  }
  if (key.code == 0) return;
  switch (tab_) {
    case 0:
      run_history_tab(key);
      break;
    case 1:
      run_send_tab(key);
      break;
    case 4:
      run_contacts_tab(key);
      break;
    default:
      // Enter and other keys do nothing on Receive, Addresses and Banner.
      break;
  }
}

// ---------------------------------------------------------------------------
// Drawing

void VantorelGui::put(WINDOW* win, int y, int x, const std::string& text, attr_t attr) {
  int h = 0;
  int w = 0;
  getmaxyx(win, h, w);
  // A position outside the window is dropped silently, so callers may pass computed coordinates
  // that no longer fit on a small screen.
  if (y < 0 || y >= h || x < 0 || x >= w) return;
  // Never past the right edge: curses would wrap onto the next row.
  const std::string shown = text_prefix(text, static_cast<std::size_t>(w - x));
  ::wattron(win, attr);
  ::mvwaddstr(win, y, x, shown.c_str());
  ::wattroff(win, attr);
}

void VantorelGui::draw_border() {
  ::box(stdscr_, 0, 0);
  const auto columns = tab_columns();
  for (int i = 0; i < kTabCount; ++i) {
    const std::string name = std::string(" ") + kTabNames[static_cast<std::size_t>(i)] + " ";
    put(stdscr_, 0, columns[static_cast<std::size_t>(i)], name, i == tab_ ? A_BOLD : A_NORMAL);
  }
  draw_status();
}

void VantorelGui::draw_status() {
  StatusInfo info;
  info.has_network = network_ != nullptr;
  if (network_) {
    info.connected = network_->is_connected();
    info.up_to_date = wallet_->is_up_to_date();
    // Amounts are asked for only when they are current; otherwise the zeros of StatusInfo stay and
    // the two flags tell status_text() which state to show.
    if (info.connected && info.up_to_date) {
      const Balance balance = wallet_->get_balance();
      info.confirmed = balance.confirmed;
      info.unconfirmed = balance.unconfirmed;
      info.unmatured = balance.unmatured;
    }
  }
  const std::string text =
      status_text(info,
                  [this](std::int64_t v) { return format_satoshis_plain(Amount(v), config_.get_decimal_point()); },
                  config_.get_base_unit());
  put(stdscr_, maxy_ - 1, 3, text);
  // Written after the status text, so the menu wins where the two overlap. On a screen narrower
  // than kStatusMenuOffset the column is negative and put() leaves the menu out.
  put(stdscr_, maxy_ - 1, maxx_ - kStatusMenuOffset, kStatusMenu);
}

// Rows free for list items, which start at row 2 below the top border and the header. With 24
// screen rows this gives 20 items on rows 2 to 21; row 22 stays empty and row 23 is the bottom
// border.
std::size_t VantorelGui::list_rows() const { return static_cast<std::size_t>(std::max(maxy_ - 4, 0)); }

void VantorelGui::draw_list(const std::vector<std::string>& items, const std::optional<std::string>& header) {
  const std::size_t width = static_cast<std::size_t>(std::max(maxx_ - 2, 0));
  if (header) put(stdscr_, 1, 1, fit_to_width(*header, width), A_BOLD);
  // Set before the early return, so that an empty list also resets the range and the next movement
  // key brings pos_ back to 0.
  maxpos_ = static_cast<int>(items.size());
  if (items.empty()) return;
  const ListView view = list_view(items.size(), pos_, static_cast<int>(list_rows()));
  for (std::size_t k = 0; k < view.count; ++k) {
    const std::size_t i = view.first + k;
    const int row = 2 + static_cast<int>(k);
    // Remembered so that the contact popup and the label editor can open at the item the user is
    // looking at.
    if (i == view.selected) selected_row_ = row;
    put(stdscr_, row, 1, fit_to_width(items[i], width), i == view.selected ? A_REVERSE : A_NORMAL);
  }
}

void VantorelGui::draw_tab() {
  switch (tab_) {
    case 0:
      draw_history();
      break;
    case 1:
      draw_send();
      break;
    case 2:
      draw_receive();
      break;
    case 3:
      draw_addresses();
      break;
    case 4:
      draw_contacts();
      break;
    case 5:
      draw_banner();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// History

void VantorelGui::update_history() {
  // Noted so that draw_history() rebuilds the lines only after a width change; otherwise they are
  // reused from one redraw to the next.
  history_width_ = maxx_;
  const HistoryColumns columns = history_columns(maxx_ > 0 ? maxx_ : 80);
  std::vector<HistoryItem> items = wallet_->get_history();
  std::vector<std::string> lines;
  lines.reserve(items.size());
  // Walked backwards: the last item of the wallet's history becomes the first line shown.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const TxMinedInfo& mined = it->tx_mined_status;
    // A transaction without a confirmation count is treated as unconfirmed.
    const bool confirmed = mined.conf.value_or(0) > 0;
    const std::string date = history_date(confirmed, mined.timestamp);
    const std::string label = history_description(wallet_->get_label_for_txid(it->txid));
    lines.push_back(history_line(columns, date, label, config_.format_amount(it->delta, /*is_diff=*/false, true),
                                 config_.format_amount(it->balance, false, true)));
  }
  history_ = std::move(lines);
}

void VantorelGui::draw_history() {
  // The columns follow the screen width.
  if (history_width_ != maxx_) update_history();
  draw_list(history_, history_header(history_columns(maxx_)));
}

void VantorelGui::run_history_tab(const Key&) {}

// ---------------------------------------------------------------------------
// Send

void VantorelGui::draw_send() {
  // Positions 0 to 3 are the entry fields, 4 is Send and 5 is Clear. The double remainder folds
  // any value into that range, so -1 becomes 5. run_send_tab() must use the same formula, or keys
  // would act on another field than the highlighted one.
  const int focus = ((pos_ % 6) + 6) % 6;
  struct Field {
    const char* label;
    int row;
    int width;
    const std::string* value;
  };
  const Field fields[] = {{"Pay to", 3, 40, &str_recipient_},
                          {"Description", 5, 40, &str_description_},
                          {"Amount", 7, 15, &str_amount_},
                          {"Fee", 9, 15, &str_fee_}};
  for (int i = 0; i < 4; ++i) {
    const Field& f = fields[i];
    put(stdscr_, f.row, 2, f.label);
    // A long value shows its end, where typing goes.
    const std::size_t width = static_cast<std::size_t>(f.width);
    put(stdscr_, f.row, 15, fit_to_width(text_tail(*f.value, width), width), focus == i ? A_REVERSE : COLOR_PAIR(1));
  }
  put(stdscr_, 12, 15, "[Send]", focus == 4 ? A_REVERSE : COLOR_PAIR(2));
  put(stdscr_, 12, 25, "[Clear]", focus == 5 ? A_REVERSE : COLOR_PAIR(2));
  // Must match the number of positions used above and in run_send_tab(); handle_key() bounds the
  // selection by it.
  maxpos_ = 6;
}

void VantorelGui::run_send_tab(const Key& key) {
  const int focus = ((pos_ % 6) + 6) % 6;
  // Enter acts on the two buttons only; on an entry field it is swallowed and does not reach
  // edit_field().
  if (is_enter(key)) {
    if (focus == 4) do_send();
    if (focus == 5) do_clear();
    return;
  }
  std::string* fields[] = {&str_recipient_, &str_description_, &str_amount_, &str_fee_};
  if (focus < 4) edit_field(*fields[focus], key, /*numeric=*/focus >= 2);
}

void VantorelGui::do_clear() {
  str_recipient_.clear();
  str_description_.clear();
  str_amount_.clear();
  str_fee_.clear();
}

void VantorelGui::do_send() {
  // The inputs are checked first, then the network, and only then is the password asked for, so
  // the user does not type it in vain. Each early return leaves the fields as they are, to be
  // corrected and sent again.
  if (!is_address(str_recipient_, &net())) {
    show_message("Invalid Litecoin address");
    return;
  }
  const std::optional<std::int64_t> amount = parse_coin_amount(str_amount_);
  if (!amount) {
    show_message("Invalid Amount");
    return;
  }
  const std::optional<std::int64_t> fee = parse_coin_amount(str_fee_);
  if (!fee) {
    show_message("Invalid Fee");
    return;
  }
  if (!network_) {
    show_message("You are offline: nothing can be sent.");
    return;
  }
  std::optional<std::string> password;
  if (wallet_->has_password()) {
    password = password_dialog();
    // None means the dialog was cancelled. An empty password is treated the same way, and nothing
    // is reported.
    if (!password || password->empty()) return;
  }

  PartialTransaction tx;
  try {
    TxOutputs outputs = {PartialTxOutput::from_address_and_value(str_recipient_, *amount)};
    tx = wallet_->mktx(outputs, password, FeeArg(*fee));
  } catch (const std::exception&) {
    show_message(exception_text(std::current_exception()));
    return;
  }

  // A transaction that still lacks signatures comes back without an exception, so it has to be
  // caught here, before the user is asked to confirm.
  if (!tx.is_complete()) {
    show_message("This wallet cannot sign the payment.");
    return;
  }

  // What is about to be sent, and a last chance to stop.
  const std::int64_t size = static_cast<std::int64_t>(tx.estimated_size());
  std::string summary = "Pay to: " + str_recipient_ + "\n" + "Amount: " + config_.format_amount_and_units(*amount) +
                        "\n" + "Fee: " + config_.format_amount_and_units(*fee);
  // The rate is per 1000 units of size: a fee of 2260 satoshis at size 226 gives 2260 * 1000 / 226
  // = 10000. The check on `size` avoids a division by zero.
  if (size > 0) summary += " (" + config_.format_fee_rate(Decimal::divide(Decimal(*fee * 1000), Decimal(size))) + ")";
  if (const std::optional<std::string> warning = high_fee_warning(*amount, *fee, size)) summary += "\n" + *warning;
  summary += "\nSend? (y/n)";
  // Shown without waiting, because the key matters here. It is then read through the message
  // window: reading through the main screen could make curses repaint that screen over the
  // question.
  show_message(summary, /*wait=*/false);
  const std::optional<Key> answer = next_key(/*for_dialog=*/true, message_window_);
  // Only y or Y sends. Any other key cancels, and so does a missing key, which is what a stop
  // signal or a lost terminal yields.
  if (!answer || answer->function || (answer->code != 'y' && answer->code != 'Y')) return;

  const std::optional<std::string> txid = tx.txid();
  // Stored under the transaction id before broadcasting, so the description is already in place
  // when the payment turns up in the history.
  if (!str_description_.empty() && txid) {
    wallet_->set_label(*txid, str_description_);
    wallet_->save_db();
  }
  show_message("Please wait...", /*wait=*/false);
  try {
    Transaction final_tx(tx.serialize());
    // The main thread waits here for the outcome, and failures arrive as the exceptions below. No
    // key is handled and nothing is redrawn meanwhile, hence the "Please wait..." message.
    network_->run_from_another_thread(network_->broadcast_transaction(std::move(final_tx)));
  } catch (const TxBroadcastError& e) {
    show_message(e.get_message_for_gui());
    return;
  } catch (const BestEffortRequestFailed&) {
    show_message(exception_text(std::current_exception()));
    return;
  } catch (const std::exception& e) {
    show_message(e.what());
    return;
  }
  show_message("Payment sent.");
  // Reached only after a successful broadcast; after a failure the fields keep their contents for
  // another try.
  do_clear();
}

// ---------------------------------------------------------------------------
// Receive

void VantorelGui::draw_receive() {
  const std::string address = wallet_->get_receiving_address();
  put(stdscr_, 2, 1, "Address: " + address);
  maxpos_ = 1;
  // Version 0 lets the library choose the smallest symbol that fits. The last argument keeps upper
  // and lower case apart, which Base58 addresses depend on. If encoding fails, the address is
  // still shown as text; the unique_ptr frees the symbol on each way out.
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(
      QRcode_encodeString(address.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
  if (!qr) return;
  const int modules = qr->width;
  const int side = modules + 2;  // one module of quiet zone around it
  // Coordinates include the quiet zone, so the symbol covers 1 to `modules` and everything outside
  // reads as light. That also covers the half row below an odd `side`. In the library's data the
  // lowest bit of each byte marks a dark module.
  auto dark = [&](int y, int x) {
    if (y < 1 || x < 1 || y > modules || x > modules) return false;
    return (qr->data[(y - 1) * modules + (x - 1)] & 1) != 0;
  };
  // This answers for the terminal only because start_screen() has set LC_CTYPE from the
  // environment.
  const bool utf8 = std::string_view(::nl_langinfo(CODESET)) == "UTF-8";
  // With UTF-8 each text row holds two rows of modules in half blocks.
  const int rows = utf8 ? (side + 1) / 2 : side;
  // Without half blocks each module is two characters wide, since a terminal cell is roughly twice
  // as tall as wide. A symbol of 21 modules has side 23: 12 rows by 23 columns with UTF-8, 23 rows
  // by 46 columns without.
  const int columns = utf8 ? side : 2 * side;
  // The drawing starts at row 5 and column 5 and must end before the border. The 12 by 23 form
  // above therefore needs at least 18 rows and 29 columns. A code cut short could not be scanned,
  // so none is drawn.
  if (5 + rows > maxy_ - 1 || 5 + columns > maxx_ - 1) {
    put(stdscr_, 5, 1, "error. screen too small?");
    return;
  }
  for (int r = 0; r < rows; ++r) {
    std::string line;
    for (int c = 0; c < side; ++c) {
      if (utf8) {
        const bool top = dark(2 * r, c);
        const bool bottom = dark(2 * r + 1, c);
        line += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
      } else {
        line += dark(r, c) ? "##" : "  ";
      }
    }
    put(stdscr_, 5 + r, 5, line, COLOR_PAIR(3));
  }
}

// ---------------------------------------------------------------------------
// Addresses, contacts, banner

std::vector<std::string> VantorelGui::address_lines() const {
  // Built from the wallet again on each redraw, so new addresses and labels appear without any
  // bookkeeping like that of the history.
  std::vector<std::string> lines;
  for (const std::string& address : wallet_->get_addresses())
    lines.push_back(address_line(address, wallet_->get_label(address)));
  return lines;
}

void VantorelGui::draw_addresses() { draw_list(address_lines(), addresses_header()); }

std::vector<std::pair<std::string, ContactEntry>> VantorelGui::contact_items() const {
  return wallet_->contacts().items();
}

void VantorelGui::draw_contacts() {
  std::vector<std::string> lines;
  for (const auto& [key, entry] : contact_items()) lines.push_back(contact_line(key, entry.value));
  draw_list(lines, contacts_header());
}

void VantorelGui::run_contacts_tab(const Key& key) {
  if (!is_enter(key)) return;
  const auto items = contact_items();
  if (items.empty()) return;
  // The same arguments as in draw_list(), so that `selected` is the very item highlighted on the
  // screen.
  const ListView view = list_view(items.size(), pos_, static_cast<int>(list_rows()));
  const std::string contact_key = items[view.selected].first;
  const std::optional<std::string> choice = run_popup("Address", {"Copy", "Pay to", "Edit label", "Delete"});
  if (!choice) return;
  if (*choice == "Pay to") {
    // Switches to the Send tab with the recipient filled in and the selection at position 2, the
    // amount, which is the next thing to type once the description is skipped.
    tab_ = 1;
    str_recipient_ = contact_key;
    pos_ = 2;
  } else if (*choice == "Edit label") {
    // On the selected item's row, kept on the screen.
    const int row = std::clamp(selected_row_, 1, std::max(maxy_ - 2, 1));
    const std::optional<std::string> label = edit_line(row, 18, 20);
    // Escape gives none and a bare Enter gives an empty text; in both cases the old label stays.
    if (label && !label->empty()) {
      wallet_->set_label(contact_key, *label);
      wallet_->save_db();
    }
  }
}

std::vector<std::string> VantorelGui::banner_lines() const {
  if (!network_) return {};
  // Holding the shared pointer keeps this text alive while it is split, even if the network puts
  // another banner in its place.
  const std::shared_ptr<const std::string> banner = network_->banner();
  if (!banner || banner->empty()) return {};
  // Escape sequences go first (whole), then the remaining controls and the
  // bidirectional marks.
  return split_lines(sanitize_untrusted_text(sanitize_terminal_text(*banner)));
}

void VantorelGui::draw_banner() { draw_list(banner_lines(), std::nullopt); }

// ---------------------------------------------------------------------------
// Message box and dialogs

void VantorelGui::show_message(const std::string& text, bool wait) {
  WINDOW* w = message_window_;
  ::werase(w);
  ::box(w, 0, 0);
  // Error texts can carry what a server or a peer sent.
  const std::vector<std::string> lines = wrap_lines(sanitize_untrusted_text(text), 46);
  // The window has 10 rows with a border, so text fits on rows 2 to 8. Lines after the seventh are
  // not shown.
  for (std::size_t i = 0; i < lines.size() && i < 7; ++i) put(w, 2 + static_cast<int>(i), 2, lines[i]);
  ::wrefresh(w);
  if (!wait) return;
  // Any key closes the message. Marking the whole main screen as changed makes curses repaint the
  // cells the window covered, which it would otherwise consider up to date.
  next_key(/*for_dialog=*/true, w);
  ::touchwin(stdscr_);
  ::wrefresh(stdscr_);
}

std::optional<std::map<std::string, std::string>> VantorelGui::run_dialog(const std::string& title,
                                                                         std::vector<DialogItem> items,
                                                                         int interval, bool buttons, int y_pos) {
  const int n = static_cast<int>(items.size());
  // Room for the borders, the items and, if wanted, a button row. Two items at interval 2 with
  // buttons need 5 + 4 + 2 = 11 rows: the items sit on rows 2 and 4, the buttons on row 5 + 2 * 1
  // = 7.
  const int height = 5 + n * interval + (buttons ? 2 : 0);
  const int width = 50;
  // Kept on the screen whatever row it was asked for.
  const int y = std::clamp(y_pos, 0, std::max(maxy_ - height, 0));
  WINDOW* w = ::newwin(height, width, y, 5);
  if (w == nullptr) throw CursesError();
  // Frees the window on every way out, including an exception from next_key().
  std::unique_ptr<WINDOW, int (*)(WINDOW*)> window(w, &::delwin);
  ::keypad(w, TRUE);
  // What the dialog covered comes back at once, before whatever follows.
  auto close_window = [&] {
    window.reset();
    ::touchwin(stdscr_);
    ::wrefresh(stdscr_);
  };
  // `items` is moved from here on; the count was taken above, and the loop below reads them
  // through state.items().
  DialogState state(std::move(items), buttons);
  while (true) {
    ::werase(w);
    ::box(w, 0, 0);
    put(w, 0, 2, " " + title + " ");
    const auto& shown = state.items();
    for (int i = 0; i < n; ++i) {
      const DialogItem& item = shown[static_cast<std::size_t>(i)];
      const int row = 2 + interval * i;
      const bool selected = state.selected() == static_cast<std::size_t>(i);
      // An item with a value is an entry field with its label beside it; one without is a plain
      // choice, highlighted as a whole.
      if (item.value) {
        put(w, row, 2, item.label);
        put(w, row, 15, fit_to_width(DialogState::shown_value(item), 20), selected ? A_REVERSE : COLOR_PAIR(1));
      } else {
        put(w, row, 2, item.label, selected ? A_REVERSE : A_NORMAL);
      }
    }
    if (buttons) {
      const int row = 5 + interval * (n - 1);
      put(w, row, 10, kOkButton, state.is_ok_selected() ? A_REVERSE : COLOR_PAIR(2));
      put(w, row, 25, kCancelButton, state.is_cancel_selected() ? A_REVERSE : COLOR_PAIR(2));
    }
    ::wrefresh(w);
    const std::optional<Key> key = next_key(/*for_dialog=*/true, w);
    if (!key) {
      // The front end is ending, so the window is just freed, without repainting what lay under
      // it.
      if (tab_ == -1) return std::nullopt;
      continue;
    }
    switch (state.handle_key(*key)) {
      case DialogState::Outcome::Open:
        continue;
      case DialogState::Outcome::Done:
        close_window();
        return state.result();
      case DialogState::Outcome::Cancelled:
        close_window();
        return std::nullopt;
    }
  }
}

std::optional<std::string> VantorelGui::run_popup(const std::string& title, const std::vector<std::string>& labels) {
  std::vector<DialogItem> items;
  // These items have no value to edit. The label picked by the user comes back in the result under
  // the key "button", the type given here.
  for (const std::string& label : labels) items.push_back({label, "button", std::nullopt, {}});
  // Opens just below the selected list row; run_dialog() moves it up if it would leave the screen.
  const auto result = run_dialog(title, std::move(items), 1, false, selected_row_ + 1);
  if (!result) return std::nullopt;
  const auto it = result->find("button");
  if (it == result->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> VantorelGui::password_dialog() {
  const auto result = run_dialog("Password", {{"Password", "password", std::string(), {}}});
  if (!result) return std::nullopt;
  const auto it = result->find("Password");
  // None means cancelled, while an empty string means the dialog was accepted with nothing typed.
  // Callers have to tell the two apart themselves.
  return it == result->end() ? std::string() : it->second;
}

std::optional<std::string> VantorelGui::edit_line(int y, int x, int width) {
  std::string text;
  ::curs_set(1);
  while (true) {
    const std::size_t w = static_cast<std::size_t>(width);
    // One cell is kept free for the cursor behind the text: at width 20 the last 19 characters are
    // visible, while `text` keeps the whole entry.
    const std::string tail = text_tail(text, w - 1);
    put(stdscr_, y, x, fit_to_width(tail, w), A_REVERSE);
    ::wmove(stdscr_, y, std::min(x + static_cast<int>(text_length(tail)), maxx_ - 1));
    ::wrefresh(stdscr_);
    const std::optional<Key> key = next_key(/*for_dialog=*/true);
    if (!key) {
      if (tab_ == -1) break;
      continue;
    }
    if (is_enter(*key)) {
      ::curs_set(0);
      return text;
    }
    if (!key->function && key->code == keys::kEscape) break;
    // Enter and Escape were handled above; other control characters, such as Tab, must not get
    // into the text. Backspace is let through because edit_field() needs it.
    if (!key->function && key->code < 0x20 && !is_backspace(*key)) continue;
    edit_field(text, *key, /*numeric=*/false);
  }
  ::curs_set(0);
  return std::nullopt;
}

void VantorelGui::network_dialog() {
  if (!network_) return;
  const NetworkParameters current = network_->get_parameters();
  const json proxy_setting = config_.get("proxy");
  // A setting that is not a string, for example one never set, is shown as "none".
  const std::string proxy_text = proxy_setting.is_string() ? proxy_setting.get<std::string>() : "none";
  const auto entered = run_dialog("Network", {{"server", "str", network_server_text(current), {}},
                                              {"proxy", "str", proxy_text, {}}});
  if (!entered) return;
  // The result is one of three things: a message about a bad entry, new parameters to apply, or
  // neither, in which case the dialog closes without doing anything.
  const auto change = network_dialog_change(current, *entered);
  if (const auto* message = std::get_if<std::string>(&change)) {
    show_message(*message);
    return;
  }
  if (const auto* next = std::get_if<NetworkParameters>(&change)) {
    try {
      network_->run_from_another_thread(network_->set_parameters(*next));
    } catch (const std::exception& e) {
      show_message(e.what());
      return;
    }
    // Settings given on the command line win over the dialog: say so rather
    // than let the user believe, say, that a proxy is now in use.
    const json server_text = next->server ? json(next->server->to_str()) : json(nullptr);
    if (config_.get("server") != server_text || config_.get("proxy") != json(serialize_proxy(next->proxy)) ||
        config_.get("oneserver") != json(next->oneserver))
      show_message("The network settings given on the command line stay in force: nothing was changed.");
  }
}

void VantorelGui::settings_dialog() {
  const json setting = config_.get("fee_per_kb");
  // Used when the setting is missing or not an integer, so the dialog always opens with a number.
  const std::int64_t fee_per_kb =
      setting.is_number_integer() ? setting.get<std::int64_t>() : FEERATE_FALLBACK_STATIC_FEE;
  const auto entered =
      run_dialog("Settings", {{"Default fee", "satoshis", format_satoshis_plain(Amount(fee_per_kb)), {}}});
  if (!entered) return;
  const auto it = entered->find("Default fee");
  if (it == entered->end() || it->second.empty()) return;
  const std::optional<std::int64_t> fee = parse_coin_amount(it->second);
  // An entry that cannot be parsed leaves the stored fee unchanged; a valid one is saved at once.
  if (fee) config_.set_key("fee_per_kb", *fee, /*save=*/true);
}

}  // namespace

}  // namespace text

void register_text_gui() {
  // The namespace in text::VantorelGui is needed: in this scope the bare name means the base
  // class, which is also the type the factory returns. The plugins argument is not used by this
  // front end.
  register_gui("text", [](SimpleConfig& config, Daemon& daemon, Plugins*) -> std::unique_ptr<VantorelGui> {
    return std::make_unique<text::VantorelGui>(config, daemon);
  });
}

}  // namespace vantorel
