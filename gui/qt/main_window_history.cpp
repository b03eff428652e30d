// The wallet window's History tab: the history model and its view with the
// filter bar, the events that update rows in place, and the address window.
#include <QVBoxLayout>

#include "core/simple_config.h"
#include "gui/qt/address_dialog.h"
#include "gui/qt/history_list.h"
#include "gui/qt/main_window.h"

namespace vantorel::qt {

QWidget* VantorelWindow::create_history_tab() {
  history_model = new HistoryModel(this);
  history_list = new HistoryList(this, history_model);
  QHBoxLayout* toolbar = history_list->create_toolbar(&config);
  history_list->show_toolbar(config.get_bool("show_toolbar_history", false));
  // Verifications and new fee data change rows in place.
  connect(this, &VantorelWindow::tx_mined_status_signal, history_model,
          safe_slot<const QString&, const QString&>(this, [this](const QString& txid, const QString& info) {
            history_model->update_tx_mined_status_json(txid, info);
          }));
  connect(this, &VantorelWindow::fee_histogram_signal, history_model,
          safe_slot<>(this, [this] { history_model->on_fee_histogram(); }));

  auto* w = new QWidget(this);
  w->hide();
  w->setObjectName("history");
  w->setProperty("tab_name", QStringLiteral("history"));
  auto* vbox = new QVBoxLayout(w);
  vbox->setContentsMargins(0, 0, 0, 0);
  vbox->setSpacing(0);
  vbox->addLayout(toolbar);
  vbox->addWidget(history_list);
  w->setProperty("searchable_list", QVariant::fromValue(static_cast<QObject*>(history_list)));
  return w;
}

void VantorelWindow::show_address(const std::string& address) {
  AddressDialog dialog(this, address);
  dialog.exec();
}

}  // namespace vantorel::qt
