/*
 * Shows the server and proxy settings of a node, and a tree of connected and known servers, and
 * carries the user's changes back to the node. NetworkDialog wraps NetworkChoiceLayout and turns
 * network events into refreshes. Each refresh reads a fresh view of the node and redraws the
 * widgets from it, except where a choice of the user's is still on its way. A change is a small
 * function that a worker thread applies to the current network parameters; when it is done, the
 * GUI thread refreshes again. A separate thread probes local ports for Tor and reports to the GUI
 * thread, which then offers or hides the Tor box. Widgets are touched on the GUI thread only, so
 * both threads hand their results over instead of using them directly.
 */
#include "gui/qt/network_dialog.h"

#include <any>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "core/logging.h"
#include "core/simple_config.h"
#include "gui/interfaces/handler.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/task_thread.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

namespace {

const NamedLogger& log() {
  static const NamedLogger& logger = get_logger("gui.qt.network_dialog");
  return logger;
}

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& text) { return text.toStdString(); }

// Two help texts joined by a blank.
QString joined(std::string_view a, std::string_view b) { return qtr(a) + " " + qtr(b); }

// Plain text is forced because a QLabel otherwise guesses the format, and markup inside a name
// from the network would then be rendered.
QLabel* plain_label(const QString& text = QString()) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts

QString network_status_text(std::size_t connections) {
  if (connections > 1) return qtr("Connected to {0} nodes.").replace("{0}", QString::number(connections));
  if (connections == 1) return qtr("Connected to {0} node.").replace("{0}", QString::number(connections));
  return qtr("Not connected");
}

// Empty unless there is more than one chain and one of them is followed, which leaves the split
// line blank in the normal case. With a fork at block 800000 and a followed branch X of 3 blocks,
// automatic mode gives "Chain split detected at block 800000", then on the next line "You are
// following branch X (3 blocks)".
QString chain_split_text(const interfaces::NetworkView& view) {
  if (view.chains.size() <= 1 || !view.followed) return QString();
  const interfaces::ChainView& chain = *view.followed;
  QString text = qtr("Chain split detected at block {0}").replace("{0}", QString::number(chain.max_forkpoint));
  text += "\n";
  text += view.auto_connect ? qtr("You are following branch") : qtr("Your server is on branch");
  text += " " + untrusted_qstring(chain.name);
  text += " (" + QString::number(chain.branch_size) + " " + qtr("blocks") + ")";
  return text;
}

// ---------------------------------------------------------------------------
// Tor detection

namespace {

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // The time left is computed anew on each pass, so a wait interrupted by a signal resumes with
  // what remains rather than with the full time-out.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Less than one millisecond left truncates to 0 and counts as expired. This also keeps
    // negative values away from poll, which would take them as "wait for ever".
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // A hang-up or an error counts as ready too: the caller's next call on the socket (getsockopt
    // or recv) then tells what happened, without waiting out the deadline.
    return (p.revents & events) != 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
  }
}

// Closes the socket on every return path of the probe; a negative descriptor, from a failed socket
// call, is left alone.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Recognises Tor by its answer to a line that is not SOCKS: Tor's SOCKS port replies with a page
// saying that it is not an HTTP proxy. Connecting and reading each get the full time-out, so one
// port can take about twice `timeout`. A failure at any step simply means "not Tor".
bool TorDetector::is_tor_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The socket does not block, so connect normally returns at once with EINPROGRESS. It becomes
  // writable when the attempt ends, whether well or badly, and only SO_ERROR then tells which.
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!wait_for(sock.fd, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  static constexpr char kRequest[] = "GET\n";
  // Four bytes are sent, without the terminating zero. MSG_NOSIGNAL makes a connection closed by
  // the other side an error return instead of a SIGPIPE, which would end the process.
  if (::send(sock.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest - 1))
    return false;
  // At most 1024 bytes, within the time-out.
  std::string reply;
  deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[1024];
  while (reply.size() < sizeof buffer) {
    if (!wait_for(sock.fd, POLLIN, deadline)) break;
    // Asking only for what is still missing up to 1024 bytes bounds the reply: after 1000 bytes,
    // at most 24 more are read.
    const ssize_t n = ::recv(sock.fd, buffer, sizeof buffer - reply.size(), 0);
    // A retry goes back through wait_for, so it stays under the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    // The whole reply so far is searched, not just the latest piece, because the phrase may arrive
    // split over two reads.
    if (reply.find("Tor is not an HTTP Proxy") != std::string::npos) return true;
  }
  return reply.find("Tor is not an HTTP Proxy") != std::string::npos;
}

// Probes the ports one after another and stops at the first that answers as Tor, so the order of
// `ports` is the order of preference.
std::optional<std::uint16_t> TorDetector::detect(const std::vector<std::uint16_t>& ports,
                                                 std::chrono::milliseconds timeout) {
  for (const std::uint16_t port : ports)
    if (is_tor_port(port, timeout)) return port;
  return std::nullopt;
}

TorDetector::TorDetector(QObject* parent) : TorDetector(Options{}, parent) {}

// Construction starts no thread; probing begins with start().
TorDetector::TorDetector(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {}

// The thread's function uses this object, so it has to be joined before the members are destroyed.
TorDetector::~TorDetector() { stop(); }

// Does nothing while a thread is held. Since stop() joins the thread, start() can be called again
// afterwards.
void TorDetector::start() {
  if (thread_.joinable()) return;
  thread_ = Thread("TorDetector", Thread::StoppableBody([this](std::stop_token stop) { run(stop); }), true);
}

// Blocks until the thread has ended. A pause between rounds is cut short, but a round of probes in
// progress runs to its end, so the wait can last as long as the remaining ports take. Calling it
// again, or without a start(), does nothing.
void TorDetector::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    thread_.request_stop();
  }
  wake_.notify_all();
  thread_.join();
}

bool TorDetector::isRunning() const { return thread_.is_alive(); }

void TorDetector::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto port = detect(options_.ports, options_.probe_timeout);
    // Checked again because the round may have taken long: no result is posted once a stop has
    // been requested.
    if (stop.stop_requested()) return;
    // Emitted on the thread that owns the detector.
    const int found = port ? int{*port} : 0;
    handover_.post([this, found] {
      if (found != 0)
        Q_EMIT found_proxy(QStringLiteral("127.0.0.1"), found);
      else
        Q_EMIT found_proxy(QString(), 0);
    });
    std::unique_lock lock(mutex_);
    // The predicate is constantly false, so a stray wake-up does not start a round early; only the
    // interval running out or a stop request ends the wait.
    wake_.wait_for(lock, stop, options_.interval, [] { return false; });
  }
}

// ---------------------------------------------------------------------------
// Server tree

NodesListWidget::NodesListWidget(Actions actions, QWidget* parent) : QTreeWidget(parent), actions_(std::move(actions)) {
  setHeaderLabels({qtr("Server"), qtr("Height")});
  setContextMenuPolicy(Qt::CustomContextMenu);
  setAccessibleName(qtr("Server"));
  connect(this, &QWidget::customContextMenuRequested, this,
          guarded(this, [this](const QPoint& position) { create_menu(position); }));
}

// Rebuilds the tree from nothing. clear() deletes the old items, so no item pointer may be kept
// across a refresh, and connected_ and other_ are assigned anew. `use_tor` decides only whether
// unconnected .onion hosts are listed.
void NodesListWidget::update(const interfaces::NetworkView& view, bool use_tor) {
  clear();
  connected_ = new QTreeWidgetItem(QStringList{qtr("Connected nodes"), QString()});
  connected_->setData(0, ITEMTYPE_ROLE, TOPLEVEL);
  std::set<std::string> connected_hosts;
  // Branch items appear only when there is a split; with a single chain its servers hang directly
  // under "Connected nodes".
  const bool several = view.chains.size() > 1;
  for (const interfaces::ChainView& chain : view.chains) {
    QTreeWidgetItem* holder = connected_;
    if (several) {
      holder = new QTreeWidgetItem(QStringList{untrusted_qstring(chain.name) + "@" +
                                                   QString::number(chain.max_forkpoint),
                                               QString::number(chain.height)});
      holder->setData(0, ITEMTYPE_ROLE, CHAIN);
      holder->setData(0, CHAIN_ID_ROLE, q(chain.id));
      connected_->addChild(holder);
    }
    for (const interfaces::ServerView& server : chain.servers) {
      // Keyed by host without the port: a host that is connected is left out of the second list
      // even if it is known there under another port.
      connected_hosts.insert(server.host);
      QString label = untrusted_qstring(server.net_addr);
      if (server.is_main) label += " *";
      auto* item = new QTreeWidgetItem(QStringList{label, QString::number(server.tip)});
      item->setData(0, ITEMTYPE_ROLE, CONNECTED_SERVER);
      item->setData(0, SERVER_ADDR_ROLE, q(server.server));
      item->setToolTip(0, untrusted_qstring(server.server));
      holder->addChild(item);
    }
  }
  addTopLevelItem(connected_);

  other_ = new QTreeWidgetItem(QStringList{qtr("Other known servers"), QString()});
  other_->setData(0, ITEMTYPE_ROLE, TOPLEVEL);
  std::vector<std::string> hosts;
  // Anything but a JSON object gives an empty list of known servers.
  if (view.servers.is_object())
    for (const auto& entry : view.servers.items()) hosts.push_back(entry.key());
  std::sort(hosts.begin(), hosts.end());
  static const std::string kOnion = ".onion";
  for (const std::string& host : hosts) {
    if (connected_hosts.count(host)) continue;
    // The length is compared first because size() is unsigned: for a host shorter than the six
    // characters of ".onion" the subtraction would wrap round and compare would throw.
    if (!use_tor && host.size() >= kOnion.size() && host.compare(host.size() - kOnion.size(), kOnion.size(), kOnion) == 0)
      continue;
    const json& entry = view.servers.at(host);
    if (!entry.is_object()) continue;
    // Hosts without an "s" entry are not listed. The port may be stored as a string or as an
    // integer; other types drop the host as well.
    const auto port = entry.find("s");
    if (port == entry.end()) continue;
    std::string port_text;
    if (port->is_string()) {
      port_text = port->get<std::string>();
    } else if (port->is_number_integer()) {
      port_text = std::to_string(port->get<std::int64_t>());
    } else {
      continue;
    }
    // A host that itself contains colons, as an IPv6 one does, is put in brackets so that the port
    // can be told apart: a::b with port 50002 becomes [a::b]:50002.
    const std::string net_addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port_text;
    auto* item = new QTreeWidgetItem(QStringList{untrusted_qstring(net_addr), QString()});
    item->setData(0, ITEMTYPE_ROLE, DISCONNECTED_SERVER);
    // The ":s" ending added here is what build_menu cuts off again; the two have to change
    // together.
    item->setData(0, SERVER_ADDR_ROLE, q(net_addr + ":s"));
    other_->addChild(item);
  }
  addTopLevelItem(other_);

  expandAll();
  // The last column would otherwise take the spare width; it goes to the server names instead.
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
}

// Returns a menu owned by this widget, or null when there is nothing to offer: no item, or one of
// the two headings. The caller has to see to its deletion.
QMenu* NodesListWidget::build_menu(QTreeWidgetItem* item) {
  if (!item) return nullptr;
  const int type = item->data(0, ITEMTYPE_ROLE).toInt();
  auto* menu = new QMenu(this);
  if (type == CONNECTED_SERVER) {
    // The actions capture copies of the address or id, never the item, because a refresh may
    // delete the item while the menu is open.
    const std::string server = s(item->data(0, SERVER_ADDR_ROLE).toString());
    menu->addAction(qtr("Use as server"), this, guarded(this, [this, server] {
                      if (actions_.follow_server) actions_.follow_server(server);
                    }));
  } else if (type == DISCONNECTED_SERVER) {
    // Host and port: the text form without the protocol.
    QString net_addr = item->data(0, SERVER_ADDR_ROLE).toString();
    // Two characters are the ":s" ending: "host:50002:s" becomes "host:50002", the form the server
    // line takes.
    net_addr.chop(2);
    menu->addAction(qtr("Use as server"), this, guarded(this, [this, net_addr] {
                      if (actions_.use_known_server) actions_.use_known_server(net_addr);
                    }));
  } else if (type == CHAIN) {
    const std::string chain_id = s(item->data(0, CHAIN_ID_ROLE).toString());
    menu->addAction(qtr("Follow this branch"), this, guarded(this, [this, chain_id] {
                      if (actions_.follow_branch) actions_.follow_branch(chain_id);
                    }));
  } else {
    // The menu already belongs to this widget and would otherwise stay until the widget is
    // destroyed.
    delete menu;
    return nullptr;
  }
  return menu;
}

void NodesListWidget::create_menu(const QPoint& position) { show_menu(itemAt(position), position); }

// `position` is in viewport coordinates, as itemAt and visualItemRect use them.
void NodesListWidget::show_menu(QTreeWidgetItem* item, const QPoint& position) {
  QMenu* menu = build_menu(item);
  if (!menu) return;
  // popup returns at once, so the menu has to delete itself when closed; otherwise each one shown
  // would pile up as a child of this widget.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(viewport()->mapToGlobal(position));
}

// Opens the context menu from the keyboard, just below the current row. These keys then do not
// reach the base class; without a current item they do.
void NodesListWidget::keyPressEvent(QKeyEvent* event) {
  // An exception must not leave a Qt event handler, so it is routed on from here.
  try {
    const int key = event->key();
    if ((key == Qt::Key_F2 || key == Qt::Key_Return || key == Qt::Key_Enter) && currentItem()) {
      const QRect rect = visualItemRect(currentItem());
      show_menu(currentItem(), QPoint(50, rect.bottom()));
      return;
    }
    QTreeWidget::keyPressEvent(event);
  } catch (...) {
    route_exception(this);
  }
}

// ---------------------------------------------------------------------------
// The view

NetworkChoiceLayout::NetworkChoiceLayout(interfaces::Node& node, SimpleConfig& config, bool wizard, QObject* parent,
                                         TorDetector::Options tor_options)
    : QObject(parent), node_(node), config_(config), wizard_(wizard) {
  // The worker is a child of this object, and the tabs are built before the detector starts, since
  // its reports touch the Tor box.
  worker_ = new TaskThread(this, [](const ExcInfo& e) { log().error("network settings: " + e.text); });
  tabs_ = new QTabWidget;
  tabs_->addTab(build_overview_tab(), qtr("Overview"));
  tabs_->addTab(build_proxy_tab(), qtr("Proxy"));
  layout_ = new QVBoxLayout;
  layout_->addWidget(tabs_);

  td_ = new TorDetector(std::move(tor_options), this);
  // Port 0 is the detector's way of saying that no Tor was found.
  connect(td_, &TorDetector::found_proxy, this, guarded(this, [this](const QString& host, int port) {
            if (port == 0)
              suggest_proxy(std::nullopt);
            else
              suggest_proxy(std::make_pair(s(host), port));
          }),
          Qt::QueuedConnection);
  td_->start();
  // The proxy fields are filled here and not by update(), so later refreshes leave alone what the
  // user is typing in them.
  fill_in_proxy_settings();
  update();
}

NetworkChoiceLayout::~NetworkChoiceLayout() {
  // Before the members: its queued signals then have no receiver.
  td_->stop();
}

QWidget* NetworkChoiceLayout::build_overview_tab() {
  auto* tab = new QWidget;
  auto* grid = new QGridLayout(tab);

  status_label_ = plain_label();
  // A value label is read as its value; what it shows is its description.
  status_label_->setAccessibleDescription(qtr("Status"));
  grid->addWidget(plain_label(qtr("Status") + ":"), 0, 0);
  grid->addWidget(status_label_, 0, 1, 1, 3);
  grid->addWidget(new HelpButton(joined("Vantorel connects to several nodes in order to download block headers and "
                                        "find out the longest blockchain.",
                                        "This blockchain is used to verify the transactions sent by your "
                                        "transaction server.")),
                  0, 4);

  autoconnect_cb_ = new QCheckBox(qtr("Select server automatically"));
  autoconnect_cb_->setEnabled(config_.is_modifiable("auto_connect"));
  // clicked, unlike toggled, is emitted for user actions only, so the setChecked in update() does
  // not come back here as a choice of the user's. If the server line does not parse, manual_ stays
  // set and keeps update() from ticking the box again.
  connect(autoconnect_cb_, &QCheckBox::clicked, this, guarded(this, [this] {
            // Turning it off works whether or not a server is known yet:
            // the field opens for the user's own server.
            manual_ = !autoconnect_cb_->isChecked();
            set_server();
            update();
          }));
  grid->addWidget(autoconnect_cb_, 1, 0, 1, 3);
  grid->addWidget(new HelpButton(joined("If auto-connect is enabled, Vantorel will always use a server that is on "
                                        "the longest blockchain.",
                                        "If it is disabled, you have to choose a server you want to use. Vantorel "
                                        "will warn you if your server is lagging.")),
                  1, 4);

  server_e_ = new QLineEdit;
  server_e_->setAccessibleName(qtr("Server"));
  server_e_->setFixedWidth(char_width_in_lineedit() * 30);
  connect(server_e_, &QLineEdit::editingFinished, this, guarded(this, [this] { set_server(); }));
  grid->addWidget(plain_label(qtr("Server") + ":"), 2, 0);
  grid->addWidget(server_e_, 2, 1, 1, 3);
  grid->addWidget(new HelpButton(qtr("Vantorel sends your wallet addresses to a single server, in order to receive "
                                     "your transaction history.")),
                  2, 4);
  // Hidden until set_server has a problem to report.
  server_error_ = plain_label();
  server_error_->setWordWrap(true);
  server_error_->setStyleSheet(ColorScheme::RED.as_stylesheet());
  server_error_->hide();
  grid->addWidget(server_error_, 5, 0, 1, 5);

  height_label_ = plain_label();
  height_label_->setAccessibleDescription(qtr("Blockchain"));
  grid->addWidget(plain_label(qtr("Blockchain") + ":"), 3, 0);
  grid->addWidget(height_label_, 3, 1);
  grid->addWidget(new HelpButton(qtr("This is the height of your local copy of the blockchain.")), 3, 4);

  split_label_ = plain_label();
  grid->addWidget(split_label_, 4, 0, 1, 3);

  NodesListWidget::Actions actions;
  // A connected server is followed directly by its full address. A merely known one is put into
  // the server line and takes the same path as typed text, including its checks and the state of
  // the automatic box.
  actions.follow_server = [this](const std::string& server) { follow_server(server); };
  actions.use_known_server = [this](const QString& net_addr) {
    server_e_->setText(net_addr);
    set_server();
  };
  actions.follow_branch = [this](const std::string& chain_id) { follow_branch(chain_id); };
  nodes_list_widget_ = new NodesListWidget(std::move(actions));
  grid->addWidget(nodes_list_widget_, 6, 0, 1, 5);
  return tab;
}

QWidget* NetworkChoiceLayout::build_proxy_tab() {
  auto* tab = new QWidget;
  auto* grid = new QGridLayout(tab);
  grid->setSpacing(8);

  tor_cb_ = new QCheckBox(qtr("Use Tor Proxy"));
  tor_cb_->setIcon(read_QIcon("tor_logo.png"));
  // Stays hidden until suggest_proxy has a port to offer.
  tor_cb_->hide();
  connect(tor_cb_, &QCheckBox::clicked, this, guarded(this, [this](bool on) { use_tor_proxy(on); }));
  grid->addWidget(tor_cb_, 1, 0, 1, 3);

  proxy_cb_ = new QCheckBox(qtr("Use proxy"));
  // The fields are enabled or disabled before the setting is applied, so they match the box even
  // when set_proxy refuses the port.
  connect(proxy_cb_, &QCheckBox::clicked, this, guarded(this, [this](bool on) {
            check_disable_proxy(on);
            set_proxy();
          }));
  grid->addWidget(proxy_cb_, 2, 0, 1, 3);
  grid->addWidget(new HelpButton(qtr("Proxy settings apply to all connections: with Vantorel servers, but also with "
                                     "third-party services.")),
                  2, 4);

  proxy_mode_ = new QComboBox;
  proxy_mode_->addItems({"SOCKS4", "SOCKS5"});
  proxy_mode_->setAccessibleName(qtr("Proxy mode"));
  proxy_host_ = new QLineEdit;
  proxy_host_->setAccessibleName(qtr("Proxy host"));
  proxy_host_->setFixedWidth(char_width_in_lineedit() * 24);
  proxy_port_ = new QLineEdit;
  proxy_port_->setAccessibleName(qtr("Proxy port"));
  proxy_port_->setFixedWidth(char_width_in_lineedit() * 6);
  proxy_user_ = new QLineEdit;
  proxy_user_->setPlaceholderText(qtr("Proxy user"));
  proxy_user_->setAccessibleName(qtr("Proxy user"));
  proxy_password_ = new PasswordLineEdit;
  proxy_password_->setPlaceholderText(qtr("Password"));
  proxy_password_->setAccessibleName(qtr("Password"));
  proxy_password_->setFixedWidth(char_width_in_lineedit() * 6);

  // This signal also fires when code changes the index. Without the filling_ check, filling in the
  // fields would untick the Tor box and send half-filled settings.
  connect(proxy_mode_, &QComboBox::currentIndexChanged, this, guarded(this, [this] {
            if (filling_) return;
            proxy_settings_changed();
            set_proxy();
          }));
  // Typing only unticks the Tor box; the settings are sent when editing ends, on Return or loss of
  // focus. Neither needs the filling_ check, since setText does not emit textEdited.
  for (QLineEdit* edit : {proxy_host_, proxy_port_, proxy_user_, static_cast<QLineEdit*>(proxy_password_)}) {
    connect(edit, &QLineEdit::editingFinished, this, guarded(this, [this] { set_proxy(); }));
    connect(edit, &QLineEdit::textEdited, this, guarded(this, [this] { proxy_settings_changed(); }));
  }

  grid->addWidget(proxy_mode_, 4, 1);
  grid->addWidget(proxy_host_, 4, 2);
  grid->addWidget(proxy_port_, 4, 3);
  grid->addWidget(proxy_user_, 5, 2);
  grid->addWidget(proxy_password_, 5, 3);
  grid->setRowStretch(7, 1);
  return tab;
}

// The fallback view still carries what the configuration allows to be modified.
interfaces::NetworkView NetworkChoiceLayout::read_view() {
  try {
    return interfaces::get_network_view(node_);
  } catch (const std::logic_error& e) {
    // A node without the daemon's network (tests' fakes): nothing connected.
    log().debug(std::string("network view: ") + e.what());
    interfaces::NetworkView view;
    view.auto_connect_modifiable = config_.is_modifiable("auto_connect");
    view.server_modifiable = config_.is_modifiable("server");
    view.proxy_modifiable = config_.is_modifiable("proxy");
    return view;
  }
}

void NetworkChoiceLayout::update() {
  view_ = read_view();
  // 1.  While changes are on their way to the network, the server line and
  // the box keep what the user chose.
  if (pending_ == 0 && !manual_) {
    // A line with the focus is left alone so that a refresh does not overwrite a half-typed
    // server.
    if (!server_e_->hasFocus()) server_e_->setText(untrusted_qstring(view_.main_server_friendly));
    autoconnect_cb_->setChecked(view_.auto_connect);
  }
  // 2.
  height_label_->setText(QString::number(view_.local_height) + " " + qtr("blocks"));
  // 3.
  status_label_->setText(network_status_text(view_.num_connections));
  // 4.
  split_label_->setText(chain_split_text(view_));
  // 5.
  nodes_list_widget_->update(view_, tor_cb_->isChecked());
  // 6.
  enable_set_server();
}

// The line is editable only while automatic selection is off. If the configuration fixes the
// server, the box, the line and the tree are all disabled.
void NetworkChoiceLayout::enable_set_server() {
  if (config_.is_modifiable("server")) {
    server_e_->setEnabled(!autoconnect_cb_->isChecked());
  } else {
    for (QWidget* w : std::initializer_list<QWidget*>{autoconnect_cb_, server_e_, nodes_list_widget_})
      w->setEnabled(false);
  }
}

// Copies the node's proxy settings into the widgets without sending anything back; filling_
// silences the mode box meanwhile.
void NetworkChoiceLayout::fill_in_proxy_settings() {
  filling_ = true;
  const interfaces::NetworkParameters params = node_.get_network_parameters();
  // With no proxy set, the fields show the default host and port but stay disabled, since the mode
  // is "none".
  json proxy = params.proxy && params.proxy->is_object()
                   ? *params.proxy
                   : json{{"mode", "none"}, {"host", "localhost"}, {"port", "9050"}};
  // A port may be stored as text or as an integer; a missing key or any other type gives an empty
  // field.
  const auto text = [&](const char* key) {
    const auto it = proxy.find(key);
    if (it == proxy.end()) return QString();
    if (it->is_string()) return q(it->get<std::string>());
    if (it->is_number_integer()) return QString::number(it->get<std::int64_t>());
    return QString();
  };
  const QString mode = text("mode");
  const bool on = mode != "none";
  check_disable_proxy(on);
  if (on) {
    proxy_cb_->setChecked(true);
    // Modes are stored in lower case and shown in upper case: "socks5" finds "SOCKS5", and
    // set_proxy lowers it again. An unknown mode leaves the selection as it is.
    const int index = proxy_mode_->findText(mode.toUpper());
    if (index >= 0) proxy_mode_->setCurrentIndex(index);
  }
  proxy_host_->setText(text("host"));
  proxy_port_->setText(text("port"));
  proxy_user_->setText(text("user"));
  proxy_password_->setText(text("password"));
  filling_ = false;
}

// The two boxes depend only on the configuration, not on `on`; otherwise a proxy that was turned
// off could not be turned on again.
void NetworkChoiceLayout::check_disable_proxy(bool on) {
  const bool modifiable = config_.is_modifiable("proxy");
  proxy_cb_->setEnabled(modifiable);
  tor_cb_->setEnabled(modifiable);
  const bool enabled = on && modifiable;
  for (QWidget* w : std::initializer_list<QWidget*>{proxy_mode_, proxy_host_, proxy_port_, proxy_user_,
                                                     proxy_password_})
    w->setEnabled(enabled);
}

// setChecked emits no clicked signal, so this does not run use_tor_proxy and leaves the proxy
// itself on.
void NetworkChoiceLayout::proxy_settings_changed() { tor_cb_->setChecked(false); }

// Reads the line and the automatic box together and sends both in one change. It runs when editing
// ends, when the box is clicked and when a known server is chosen from the tree.
void NetworkChoiceLayout::set_server() {
  const std::string text = s(server_e_->text().trimmed());
  const auto server = interfaces::parse_server_with_inference(text);
  const bool auto_connect = autoconnect_cb_->isChecked();
  // A text that does not parse changes no server, and says why (nothing
  // to say while the field is empty).
  const std::string problem = auto_connect ? std::string() : interfaces::server_text_problem(text);
  server_error_->setText(q(problem));
  server_error_->setVisible(!problem.empty());
  if (!server) {
    // Automatic selection needs no server of the user's.
    if (auto_connect && !view_.auto_connect)
      apply("set_auto_connect", [](interfaces::NetworkParameters& p) { p.auto_connect = true; });
    return;
  }
  // From here the count in pending_ protects the user's choice from update(), until the change is
  // done.
  manual_ = false;
  apply("set_server", [server = *server, auto_connect](interfaces::NetworkParameters& p) {
    p.server = server;
    p.auto_connect = auto_connect;
  });
}

// Sends the proxy fields as one object, or an empty value, meaning no proxy, when the box is
// unticked.
void NetworkChoiceLayout::set_proxy() {
  std::optional<json> proxy;
  if (proxy_cb_->isChecked()) {
    // A port the proxy cannot have leaves the settings as they are (the
    // network would take it and then open no connection at all).
    bool ok = false;
    const int port = proxy_port_->text().trimmed().toInt(&ok);
    // "9050" passes; "", "abc", "0" and "70000" all return here, before anything is queued. The
    // boxes keep their state, so the user can correct the port.
    if (!ok || port < 1 || port > 65535) {
      log().info("proxy port out of range, not applied");
      return;
    }
    proxy = json{{"mode", s(proxy_mode_->currentText().toLower())},
                 {"host", s(proxy_host_->text())},
                 {"port", s(proxy_port_->text().trimmed())},
                 {"user", s(proxy_user_->text())},
                 {"password", s(proxy_password_->text())}};
  } else {
    tor_cb_->setChecked(false);
  }
  apply("set_proxy", [proxy](interfaces::NetworkParameters& p) { p.proxy = proxy; });
}

void NetworkChoiceLayout::follow_branch(const std::string& chain_id) {
  run_on_worker("follow_branch", [&node = node_, chain_id] { interfaces::follow_chain(node, chain_id); });
}

void NetworkChoiceLayout::follow_server(const std::string& server) {
  run_on_worker("follow_server", [&node = node_, server] { interfaces::follow_server(node, server); });
}

// Called with each result of the detector. Finding nothing only hides the box: the last port found
// and the current proxy settings stay as they are.
void NetworkChoiceLayout::suggest_proxy(const std::optional<std::pair<std::string, int>>& found) {
  if (!found) {
    tor_cb_->hide();
    return;
  }
  tor_proxy_ = found;
  tor_cb_->setText(qtr("Use Tor proxy at port ") + QString::number(found->second));
  // The box is ticked only if the fields already describe exactly this proxy. With Tor at 9150 and
  // a configured port of 9050 it is offered unticked.
  if (proxy_cb_->isChecked() && proxy_mode_->currentText() == "SOCKS5" && proxy_host_->text() == "127.0.0.1" &&
      proxy_port_->text() == QString::number(found->second))
    tor_cb_->setChecked(true);
  tor_cb_->show();
}

// Unticking turns the proxy off altogether; ticking fills in the detected port and clears the user
// and password.
void NetworkChoiceLayout::use_tor_proxy(bool on) {
  if (!on) {
    proxy_cb_->setChecked(false);
  } else {
    const int index = proxy_mode_->findText("SOCKS5");
    if (index < 0) {
      log().info("can't find proxy_mode 'SOCKS5'");
      return;
    }
    if (!tor_proxy_) return;
    // Keeps the mode change from unticking the Tor box and from applying the settings before host
    // and port are filled in.
    filling_ = true;
    proxy_mode_->setCurrentIndex(index);
    proxy_host_->setText("127.0.0.1");
    proxy_port_->setText(QString::number(tor_proxy_->second));
    proxy_user_->setText(QString());
    proxy_password_->setText(QString());
    filling_ = false;
    tor_cb_->setChecked(true);
    proxy_cb_->setChecked(true);
  }
  // Both boxes have their final state by now, which set_proxy reads to decide what to send.
  check_disable_proxy(on);
  set_proxy();
}

// `change` runs on the worker thread, so it must hold copies of the values it sets and touch no
// widget.
void NetworkChoiceLayout::apply(const char* what, Change change) {
  // The change is laid over the parameters as they are when the worker
  // reaches it, so that changes queued one after another all take effect.
  run_on_worker(what, [&node = node_, change = std::move(change)] {
    interfaces::NetworkParameters params = node.get_network_parameters();
    change(params);
    node.set_network_parameters(params);
  });
}

// The task runs on the worker thread and may still be running while the
// layout is destroyed (the worker gives it a moment, then lets it finish on
// its own): it must hold only what outlives the layout, the node and its
// own values, never `this`.  The callbacks run on the GUI thread only while
// the worker, a child of the layout, exists.
void NetworkChoiceLayout::run_on_worker(const char* what, std::function<void()> task) {
  // Counted up when queued and down when done. With two changes under way, the refresh after the
  // first still leaves the server line and the automatic box alone (count 1); the one after the
  // second updates them (count 0).
  ++pending_;
  const std::string name = what;
  worker_->add(
      [task = std::move(task)]() -> std::any {
        task();
        return {};
      },
      {},
      [this] {
        // Counted down before the refresh; the other way round, the last change would still look
        // pending and its result would not be shown.
        --pending_;
        guarded_call(this, [this] { update(); });
        Q_EMIT applied();
      },
      [name](const ExcInfo& e) { log().error(name + ": " + e.text); });
}

// ---------------------------------------------------------------------------
// The window

NetworkDialog::NetworkDialog(interfaces::Node& node, SimpleConfig& config,
                             QNetworkUpdatedSignalObject* network_updated_signal_obj, QWidget* parent,
                             TorDetector::Options tor_options)
    : QDialog(parent) {
  setWindowTitle(qtr("Network"));
  setMinimumSize(500, 500);
  nlayout_ = new NetworkChoiceLayout(node, config, false, this, std::move(tor_options));
  auto* vbox = new QVBoxLayout(this);
  vbox->addLayout(nlayout_->layout());
  vbox->addLayout(Buttons({CloseButton(this)}));
  // Without a signal object the dialog follows no network events and refreshes only after its own
  // changes.
  if (network_updated_signal_obj) {
    // The bus calls on the event-loop thread: the signal is emitted on the
    // GUI thread.
    handler_ = node.handle_events({"network_updated"}, [network_updated_signal_obj, poster = handover_.poster()](
                                                           const interfaces::Event& event) {
      poster([network_updated_signal_obj, name = event.name] {
        Q_EMIT network_updated_signal_obj->network_updated_signal(QString::fromStdString(name), QVariant());
      });
    });
    connect(network_updated_signal_obj, &QNetworkUpdatedSignalObject::network_updated_signal, this,
            guarded(this, [this] {
              // Bursts of events (every connection fires one) give one
              // refresh.
              if (update_queued_) return;
              // Set until on_update runs: ten events handled before the timer fires give one
              // refresh.
              update_queued_ = true;
              QTimer::singleShot(0, this, guarded(this, [this] { on_update(); }));
            }));
  }
}

NetworkDialog::~NetworkDialog() {
  // No more events once this returns.
  handler_.reset();
}

void NetworkDialog::on_update() {
  // Cleared before the refresh, so that an event arriving during it queues another one, and a
  // refresh that throws does not block later ones.
  update_queued_ = false;
  nlayout_->update();
}

}  // namespace vantorel::qt
