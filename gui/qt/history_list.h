// The History tab: the wallet's full history (on-chain transactions and
// Lightning payments together) as a sortable tree in which the items of one
// group (a swap, a channel operation) sit under one parent row; its date
// filter, label and fiat editing, context menu, summary and export; and the
// same view over the history of one address.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QMetaType>
#include <QPersistentModelIndex>
#include <QSortFilterProxyModel>
#include <QString>

#include "core/decimal.h"
#include "core/logging.h"
#include "core/util.h"
#include "gui/interfaces/history.h"
#include "gui/qt/custom_model.h"
#include "gui/qt/my_tree_view.h"
#include "gui/qt/util.h"

class QComboBox;
class QPushButton;

Q_DECLARE_METATYPE(vantorel::Decimal)

namespace vantorel {
class Transaction;
}

namespace vantorel::qt {

class VantorelWindow;
class HistoryList;

// The columns, in this order.
struct HistoryColumns {
  enum : int {
    STATUS = 0,
    DESCRIPTION = 1,
    AMOUNT = 2,
    BALANCE = 3,
    FIAT_VALUE = 4,
    FIAT_ACQ_PRICE = 5,
    FIAT_CAP_GAINS = 6,
    TXID = 7,
  };
  static constexpr int count = 8;
};

// The status icon of each wallet status code (0 to 9).
const std::map<int, std::string>& TX_ICONS();

// The key of a history item: its txid when it has one, else its payment
// hash.
std::string get_item_key(const interfaces::HistoryEntry& item);

class HistoryModel;

// One row of the tree; its data is a history item.
class HistoryNode final : public CustomNode {
 public:
  HistoryNode(HistoryModel* model, interfaces::HistoryEntry data);
  QVariant get_data_for_role(const QModelIndex& index, int role) const override;
  interfaces::HistoryEntry& get_data() { return data_; }
  const interfaces::HistoryEntry& get_data() const { return data_; }

 private:
  HistoryModel* history_model_;
  interfaces::HistoryEntry data_;
};

class HistoryModel : public CustomModel, public Logger {
  Q_OBJECT

 public:
  explicit HistoryModel(VantorelWindow* window);
  ~HistoryModel() override;

  // Binds the view and applies column visibility.
  void set_view(HistoryList* history_list);
  HistoryList* view() const { return view_; }
  VantorelWindow* window() const { return window_; }

  // Rebuilds the tree when the wallet's history changed.
  void refresh(const std::string& reason);
  // The row's label again from the wallet; `index` is an index of this model.
  void update_label(const QModelIndex& index);
  // The row's fiat fields again from the wallet.
  void update_fiat(const QModelIndex& index);
  void update_tx_mined_status(const std::string& tx_hash, const TxMinedInfo& tx_mined_info);
  // The mined info of the "verified" event as the window carries it (a JSON
  // text: [height, conf, timestamp, txpos, header hash]).
  void update_tx_mined_status_json(const QString& tx_hash, const QString& mined_info_json);
  void on_fee_histogram();

  virtual std::optional<std::vector<std::string>> get_domain() const { return std::nullopt; }
  virtual bool should_include_lightning_payments() const { return true; }
  void set_visibility_of_columns();

  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  static TxMinedInfo tx_mined_info_from_tx_item(const interfaces::HistoryEntry& item);

  // The current history, in the wallet's order.
  const std::vector<interfaces::HistoryEntry>& transactions() const { return transactions_; }
  // The item under a key, or null.
  const interfaces::HistoryEntry* transaction(const std::string& key) const;
  // (status code, text) of an on-chain item: the cache, else the wallet.
  interfaces::TxStatus tx_status(const interfaces::HistoryEntry& item) const;
  const interfaces::HistoryFiat& fiat() const { return fiat_; }
  // How many times the tree was rebuilt.
  std::size_t rebuilds() const { return rebuilds_; }

 private:
  void rebuild_status_cache();
  // Signals a change of every cell of each row that shows `txid`.
  void rows_changed(const std::string& txid);

  VantorelWindow* window_;
  HistoryList* view_ = nullptr;
  std::vector<interfaces::HistoryEntry> transactions_;
  std::unordered_map<std::string, std::size_t> position_;
  mutable std::unordered_map<std::string, interfaces::TxStatus> tx_status_cache_;
  // The nodes that show an on-chain transaction, by txid.
  std::unordered_multimap<std::string, HistoryNode*> nodes_by_txid_;
  interfaces::HistoryFiat fiat_;
  std::size_t rebuilds_ = 0;
};

// The history of one address, without Lightning payments.
class AddressHistoryModel : public HistoryModel {
  Q_OBJECT

 public:
  AddressHistoryModel(VantorelWindow* window, std::string address);
  std::optional<std::vector<std::string>> get_domain() const override { return std::vector<std::string>{address_}; }
  bool should_include_lightning_payments() const override { return false; }

 private:
  std::string address_;
};

class HistorySortModel : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  explicit HistorySortModel(QObject* parent) : QSortFilterProxyModel(parent) {}

 protected:
  bool lessThan(const QModelIndex& source_left, const QModelIndex& source_right) const override;
};

// What the history's menu opens in the window, where the window has it
// (an empty function leaves its entry out).
struct HistoryWindowOps {
  std::function<void(const Transaction& tx)> bump_fee_dialog;
  std::function<void(const Transaction& parent_tx, const Transaction& child_tx)> cpfp;
  std::function<void(const Transaction& tx)> dscancel_dialog;
  std::function<void(const std::string& invoice_id)> show_onchain_invoice;
  std::function<void(const std::string& channel_id_hex)> show_channel;
  std::function<void(const interfaces::HistoryEntry& item)> show_lightning_transaction;
};

class HistoryList : public MyTreeView, public AcceptFileDragDrop {
  Q_OBJECT

 public:
  HistoryList(VantorelWindow* window, HistoryModel* model);
  ~HistoryList() override;

  void update() override;
  std::vector<QWidget*> get_toolbar_buttons() override;
  void on_hide_toolbar() override;
  void save_toolbar_state(bool state, SimpleConfig* config) override;
  std::optional<bool> should_hide(int row) const override;
  std::pair<QString, QVariant> get_text_and_userrole_from_coordinate(int row, int column) const override;
  void on_edited(const QModelIndex& index, const QVariant& user_role, const QString& text) override;
  void add_copy_menu(QMenu* menu, const QModelIndex& index) override;
  void onFileAdded(const QString& path) override;

  void create_menu(const QPoint& position);
  void show_summary();
  void plot_history_dialog();
  void export_history_dialog();
  // Writes the export file; raises on a write error.
  void do_export_history(const QString& file_name, bool is_csv);
  void remove_local_tx(const std::string& tx_hash);
  void show_transaction(const interfaces::HistoryEntry& item, const Transaction& tx);

  // ---- the date filter
  // The period box's choice: "All", a year, or "Custom".
  void on_combo(int index);
  // Asks for a date ("Select date"); none when cancelled or nothing was
  // chosen.
  std::optional<QDateTime> select_date(QPushButton* button);
  void select_start_date();
  void select_end_date();
  // Adds one entry per year between the first and the last item, once.
  void fill_years();
  const std::optional<QDateTime>& start_date() const { return start_date_; }
  const std::optional<QDateTime>& end_date() const { return end_date_; }
  const std::vector<QString>& years() const { return years_; }
  QComboBox* period_combo() const { return period_combo_; }
  QPushButton* start_button() const { return start_button_; }
  QPushButton* end_button() const { return end_button_; }

  HistoryModel* hm() const { return hm_; }
  HistorySortModel* proxy() const { return proxy_; }
  VantorelWindow* main_window() const { return window_; }
  HistoryWindowOps ops;

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  std::vector<int> columns() const override;

 private:
  // The node of a view index (through the proxy), or null.
  HistoryNode* node_at(const QModelIndex& view_index) const;
  // The copy sub-menu; returned so that callers can add to it.
  QMenu* add_history_copy_menu(QMenu* menu, const QModelIndex& index);
  void on_activated_row(const QModelIndex& view_index);

  VantorelWindow* window_;
  HistoryModel* hm_;
  HistorySortModel* proxy_;
  std::optional<QDateTime> start_date_;
  std::optional<QDateTime> end_date_;
  std::vector<QString> years_;
  QComboBox* period_combo_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QPushButton* end_button_ = nullptr;
};

// A date as the filter buttons show it (2024-01-31); "None" for none.
QString format_date(const std::optional<QDateTime>& date);

// The history export file's rows as CSV text (header row first, lines
// ending in a line feed) and as JSON text, from the detailed history's
// transaction items.
std::string history_to_csv(const json& transactions);
std::string history_to_json(const json& transactions);

}  // namespace vantorel::qt
