// The wallet window's Addresses, Coins and Contacts tabs and the operations
// their menus call back: freezing, removing an address, the contact book,
// copying, and the coins a payment spends.
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QStringListModel>
#include <QToolTip>
#include <QVBoxLayout>

#include "core/bitcoin.h"
#include "core/exceptions.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "gui/interfaces/addresses.h"
#include "gui/interfaces/payto.h"
#include "gui/qt/address_list.h"
#include "gui/qt/contact_list.h"
#include "gui/qt/history_list.h"
#include "gui/qt/main_window.h"
#include "gui/qt/utxo_list.h"

namespace vantorel::qt {

namespace {

// Reads the bytes as UTF-8, the encoding toStdString writes on the way back.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Passes the lists' requests on to the window. It holds a plain reference, so it must not be used
// once the window is gone.
class WindowListOwner final : public TreeViewOwner {
 public:
  explicit WindowListOwner(VantorelWindow& window) : window_(window) {}
  void set_label(const std::string& key, const std::string& text) override { window_.wallet().set_label(key, text); }
  // An edit in one list has to reach the other views that draw on the same wallet data. The
  // history model and the coin list are null until their tabs are built, hence the tests; the
  // completions need no tab.
  void after_label_edited() override {
    if (window_.history_model != nullptr) window_.history_model->refresh("label edited");
    if (window_.utxo_list != nullptr) window_.utxo_list->update();
    window_.update_completions();
  }
  SimpleConfig* config() override { return &window_.config; }
  void do_copy(const QString& text, const QString& title) override { window_.do_copy(text, title); }

 private:
  VantorelWindow& window_;
};

// A tab holding a list, with its filter bar above it when it has one.
QWidget* list_tab(QWidget* parent, MyTreeView* list, QLayout* toolbar, const char* name) {
  auto* w = new QWidget(parent);
  // A child widget is shown together with its parent unless it was hidden explicitly. Without this
  // the page could appear loose in the window before a tab widget takes it.
  w->hide();
  w->setObjectName(name);
  auto* vbox = new QVBoxLayout(w);
  vbox->setContentsMargins(0, 0, 0, 0);
  vbox->setSpacing(0);
  if (toolbar != nullptr) vbox->addLayout(toolbar);
  vbox->addWidget(list);
  // The variant holds exactly a QObject*, so code reading the property must ask for that type and
  // cast from there.
  w->setProperty("searchable_list", QVariant::fromValue(static_cast<QObject*>(list)));
  return w;
}

// Keeps the order of the rows but skips those without a coin, so the result can be shorter: five
// rows with one lacking its coin give four. The coins are shared with the rows, not copied.
std::vector<std::shared_ptr<PartialTxInput>> coins_of(const std::vector<interfaces::CoinRow>& rows) {
  std::vector<std::shared_ptr<PartialTxInput>> coins;
  coins.reserve(rows.size());
  for (const auto& r : rows)
    if (r.coin) coins.push_back(r.coin);
  return coins;
}

}  // namespace

// Created on the first request and then reused, so the lists share one owner. The pointer is
// borrowed: the window keeps the ownership and callers must not delete it.
TreeViewOwner* VantorelWindow::list_owner() {
  if (!list_owner_) list_owner_ = std::make_shared<WindowListOwner>(*this);
  return list_owner_.get();
}

QWidget* VantorelWindow::create_addresses_tab() {
  address_list = new AddressList(this);
  QHBoxLayout* toolbar = address_list->create_toolbar(&config);
  // With no stored setting the filter bar starts out hidden.
  address_list->show_toolbar(config.get_bool("show_toolbar_addresses", false));
  return list_tab(this, address_list, toolbar, "addresses");
}

QWidget* VantorelWindow::create_utxo_tab() {
  utxo_list = new UTXOList(this);
  return list_tab(this, utxo_list, nullptr, "utxo");
}

QWidget* VantorelWindow::create_contacts_tab() {
  contact_list = new ContactList(this);
  return list_tab(this, contact_list, nullptr, "contacts");
}

// Each list is null until its tab has been created, so this may run at any stage of building the
// window. The completions come straight from the wallet and are rebuilt even without a Contacts
// tab.
void VantorelWindow::update_list_tabs() {
  if (address_list != nullptr) address_list->update();
  if (utxo_list != nullptr) utxo_list->update();
  if (contact_list != nullptr) contact_list->update();
  update_completions();
}

void VantorelWindow::do_copy(const QString& text, const QString& title) {
  QGuiApplication::clipboard()->setText(text);
  const QString message =
      title.isEmpty() ? qtr("Text copied to clipboard") : fill1(qtr("{} copied to clipboard"), title);
  QToolTip::showText(QCursor::pos(), message, this);
}

// The coin list is updated too, because freezing an address bears on the coins held at it.
void VantorelWindow::set_frozen_state_of_addresses(const std::vector<std::string>& addresses, bool freeze) {
  interfaces::set_frozen_state_of_addresses(wallet(), addresses, freeze);
  if (address_list != nullptr) address_list->update();
  if (utxo_list != nullptr) utxo_list->update();
}

void VantorelWindow::set_frozen_state_of_coins(const std::vector<std::string>& outpoints, bool freeze) {
  interfaces::set_frozen_state_of_coins(wallet(), outpoints, freeze);
  if (utxo_list != nullptr) utxo_list->update();
}

// A declined question or a refusal by the wallet leaves the tabs untouched. Only a
// UserFacingException becomes a message box here; other exceptions pass on to the caller.
void VantorelWindow::remove_address(const std::string& address) {
  if (!question(fill1(qtr("Do you want to remove {} from your wallet?"), q(address)))) return;
  try {
    interfaces::delete_address(wallet(), address);
  } catch (const UserFacingException& e) {
    show_error(q(e.what()));
    return;
  }
  // The lists are not rebuilt here. The flag leaves that to the next tick of the timer, so the
  // removed address can stay on view until then.
  need_update_.store(true);
  // The Receive tab may still be showing the address that was just removed.
  clear_receive_tab();
}

bool VantorelWindow::set_contact(const QString& label, const QString& address) {
  if (!is_address(address.toStdString())) {
    show_error(qtr("Invalid Address"));
    // Nothing was stored, but the list is updated so that it shows the wallet's contacts again and
    // not a rejected entry.
    if (contact_list != nullptr) contact_list->update();
    return false;
  }
  // One store under the address: an existing contact is replaced, never
  // removed first.
  interfaces::set_contact(wallet(), address.toStdString(), "address", label.toStdString());
  if (contact_list != nullptr) contact_list->update();
  // Labels of the history may come from the contact's name.
  if (history_list != nullptr) history_list->update();
  update_completions();
  return true;
}

// One question covers the whole batch: keys A and B are shown as "A + B", and declining deletes
// neither.
void VantorelWindow::delete_contacts(const std::vector<std::string>& keys) {
  QStringList names;
  for (const std::string& k : keys) names << q(k);
  if (!question(fill1(qtr("Remove {} from your list of contacts?"), names.join(" + ")))) return;
  for (const std::string& k : keys) interfaces::delete_contact(wallet(), k);
  if (contact_list != nullptr) contact_list->update();
  update_completions();
}

void VantorelWindow::update_completions() {
  // The model is created once and afterwards only its strings are replaced, so a completer
  // attached to it stays connected.
  if (completions == nullptr) completions = new QStringListModel(this);
  QStringList entries;
  // An address contact named Ann with key K becomes "Ann  <K>", with two spaces; a contact of
  // another type is listed by its key alone. get_contact_payto builds the same text, so the two
  // must change together.
  for (const interfaces::ContactRow& c : interfaces::get_contact_rows(wallet()))
    entries << (c.type == "address" ? q(c.name) + "  <" + q(c.key) + ">" : q(c.key));
  completions->setStringList(entries);
}

QString VantorelWindow::get_contact_payto(const std::string& key) const {
  for (const interfaces::ContactRow& c : interfaces::get_contact_rows(wallet()))
    if (c.key == key) return c.type == "address" ? q(c.name) + "  <" + q(c.key) + ">" : q(c.key);
  // A key that is not in the contact book comes back unchanged.
  return q(key);
}

std::vector<std::shared_ptr<PartialTxInput>> VantorelWindow::get_coins(bool nonlocal_only) const {
  std::vector<std::shared_ptr<PartialTxInput>> coins;
  // This tests whether a spend list exists, not whether it has coins. An empty list therefore
  // yields no coins instead of falling back to the wallet's spendable ones.
  if (auto manual = get_manually_selected_coins()) {
    coins = std::move(*manual);
  } else {
    coins = coins_of(interfaces::get_spendable_coin_rows(wallet(), std::nullopt, nonlocal_only));
  }
  // The filter works on this function's own vector, so the user's selection keeps its entries.
  // Three chosen coins of which one is local leave two, and the result may be empty.
  if (nonlocal_only) {
    // Also for a manual choice: a transaction never broadcast cannot fund
    // what needs its coins to confirm.
    std::erase_if(coins, [](const auto& c) { return interfaces::is_local_coin(*c); });
  }
  return coins;
}

std::optional<std::vector<std::shared_ptr<PartialTxInput>>> VantorelWindow::get_manually_selected_coins() const {
  // Without a Coins tab there can be no manual choice, which callers see the same way as coin
  // control being off.
  if (utxo_list == nullptr) return std::nullopt;
  return utxo_list->get_spend_list();
}

}  // namespace vantorel::qt
