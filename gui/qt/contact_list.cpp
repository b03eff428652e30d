/*
 * Shows the wallet's contacts as a sortable table of names and addresses, with copy, edit, delete
 * and block explorer actions on the selection. update() rebuilds the whole model from the wallet
 * and stores each contact's key in the user role of its name cell. The other paths depend on that
 * role: on_edited receives it as the key to write under, create_menu collects it from the selected
 * rows, and update() uses it to find the current row again. Edits and deletions go to the window,
 * not to the model.
 */
#include "gui/qt/contact_list.h"

#include <QMenu>
#include <QPersistentModelIndex>
#include <QStandardItem>

#include "core/bitcoin.h"
#include "core/block_explorer.h"
#include "gui/interfaces/addresses.h"
#include "gui/qt/main_window.h"

namespace vantorel::qt {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

ContactList::ContactList(VantorelWindow* window)
    : MyTreeView(window->list_owner(), [this](const QPoint& p) { create_menu(p); }, NAME), window_(window) {
  setObjectName("contact_list");
  setAccessibleName(qtr("Contacts"));
  filter_columns = {NAME, ADDRESS};
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSortingEnabled(true);
  std_model_ = new QStandardItemModel(this);
  setModel(std_model_);
  update_headers(std::map<int, QString>{{NAME, qtr("Name")}, {ADDRESS, qtr("Address")}});
}

void ContactList::on_edited(const QModelIndex&, const QVariant& user_role, const QString& text) {
  // The contact is replaced in one step under the same key: a store that
  // fails (the window refuses a key that is no address) leaves the old
  // entry as it was, where removing it first would lose it.
  // The window rebuilds this list either way.
  window_->set_contact(text, user_role.toString());
}

void ContactList::update() {
  if (maybe_defer_update()) return;
  // Must be read before clear(), which destroys the item that the current index points to.
  const QVariant current_key = current_item_user_role(NAME);
  ++rebuilds_;
  std_model_->clear();
  // clear() drops the header items along with the rows, so the headers are set again on each
  // rebuild.
  update_headers(std::map<int, QString>{{NAME, qtr("Name")}, {ADDRESS, qtr("Address")}});
  std::optional<QPersistentModelIndex> set_current;
  int row = 0;
  for (const interfaces::ContactRow& c : interfaces::get_contact_rows(window_->wallet())) {
    const QString key = q(c.key);
    auto* name_item = new QStandardItem(q(c.name));
    auto* key_item = new QStandardItem(key);
    const QList<QStandardItem*> items{name_item, key_item};
    set_editability(items);
    // An alias is named by its record, not by the user.
    if (c.type == "openalias") name_item->setEditable(false);
    name_item->setData(key, Qt::UserRole);
    std_model_->appendRow(items);
    // `row` is the insertion position and holds only until sortByColumn below. The persistent
    // index follows the row through that sort; a plain one could end up on another contact. If the
    // contact is gone, set_current stays empty.
    if (current_key.isValid() && current_key.toString() == key)
      set_current = QPersistentModelIndex(std_model_->index(row, NAME));
    ++row;
  }
  sortByColumn(NAME, Qt::AscendingOrder);
  set_current_idx(set_current);
  filter();
  interfaces::hook_update_contacts_tab(*this);
}

void ContactList::create_menu(const QPoint& position) {
  QMenu menu;
  std::vector<std::string> selected_keys;
  // The keys come from the name column whichever column was clicked, as only name items carry the
  // user role.
  for (const QModelIndex& idx : selected_in_column(NAME))
    selected_keys.push_back(idx.data(Qt::UserRole).toString().toStdString());
  const QModelIndex idx = indexAt(position);
  if (!selected_keys.empty() && idx.isValid()) {
    const int column = idx.column();
    const QString column_title = model()->headerData(column, Qt::Horizontal).toString();
    QStringList texts;
    // Takes the clicked column of all selected rows, one per line: with two contacts selected, a
    // click on an address copies both addresses.
    for (const QModelIndex& i : selected_in_column(column)) texts << i.data().toString();
    const QString column_data = texts.join("\n");
    menu.addAction(qtr("Copy {}").replace("{}", column_title), this,
                   guarded(this, [this, column_data, column_title] { place_text_on_clipboard(column_data, column_title); }));
    QStandardItem* item = item_from_index(idx);
    if (editable_columns().contains(column) && item != nullptr && item->isEditable()) {
      // The list can be rebuilt while the menu is open. A persistent index then turns invalid,
      // where a plain one would point to a deleted item.
      const QPersistentModelIndex persistent(idx);
      menu.addAction(qtr("Edit {}").replace("{}", column_title), this,
                     guarded(this, [this, persistent] { edit(QModelIndex(persistent)); }));
    }
    menu.addAction(qtr("Delete"), this, guarded(this, [this, selected_keys] { window_->delete_contacts(selected_keys); }));
    QStringList urls;
    for (const std::string& key : selected_keys) {
      // Keys that are no addresses, such as aliases, get no explorer link; the entry appears if at
      // least one link is left.
      if (!is_address(key)) continue;
      if (const auto url = block_explorer_URL(window_->config, "addr", key)) urls << q(*url);
    }
    if (!urls.isEmpty())
      menu.addAction(qtr("View on block explorer"), this, guarded(this, [urls] {
                       for (const QString& u : urls) webopen(u);
                     }));
  }
  interfaces::hook_create_contact_menu(menu, selected_keys);
  // A click outside the rows or without a selection leaves only what the hook added, possibly
  // nothing.
  if (menu.isEmpty()) return;
  menu.exec(viewport()->mapToGlobal(position));
}

}  // namespace vantorel::qt
