// The Coins tab: every coin of the wallet, and coin control: the coins the
// user chose to spend (the spend list), shown in the window's coin-control
// bar.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/interfaces/addresses.h"
#include "gui/qt/my_tree_view.h"

namespace vantorel {
class PartialTxInput;
}

namespace vantorel::qt {

class VantorelWindow;

class UTXOList : public MyTreeView {
  Q_OBJECT

 public:
  enum Columns { OUTPOINT = 0, ADDRESS = 1, LABEL = 2, AMOUNT = 3, HEIGHT = 4 };

  explicit UTXOList(VantorelWindow* window);

  void update() override;
  // Coins with a frozen address or frozen themselves are dropped; none turns
  // coin control off.  Then the list is rebuilt.
  void set_spend_list(const std::optional<std::vector<interfaces::CoinRow>>& coins);
  // Copies of the listed coins; none while coin control is off.
  std::optional<std::vector<std::shared_ptr<PartialTxInput>>> get_spend_list() const;
  std::vector<std::string> get_selected_outpoints() const;

  const std::optional<std::set<std::string>>& spend_list() const { return spend_list_; }
  QStandardItemModel* std_model() const { return std_model_; }
  QSortFilterProxyModel* proxy() const { return proxy_; }

 protected:
  std::vector<int> columns() const override;

 private:
  static std::map<int, QString> headers();
  // Brings the shown rows up to date without rebuilding them when the
  // coins, their order and their colours are those shown; false when a
  // rebuild is needed.
  bool update_in_place(std::vector<interfaces::CoinRow>& utxos);
  void create_menu(const QPoint& position);
  void update_coincontrol_bar();

  VantorelWindow* window_;
  QStandardItemModel* std_model_ = nullptr;
  QSortFilterProxyModel* proxy_ = nullptr;
  std::optional<std::set<std::string>> spend_list_;
  // The wallet's coins of the last rebuild, by outpoint, and their order.
  std::map<std::string, interfaces::CoinRow> utxo_dict_;
  std::vector<std::string> utxo_order_;
  // What the shown rows were built for: the spend list and the unit
  // (decimal point, zeros).
  std::optional<std::set<std::string>> shown_spend_list_;
  std::pair<int, int> shown_units_{-1, -1};
};

}  // namespace vantorel::qt
