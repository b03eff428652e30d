// The window of one address: the address with its copy and QR buttons,
// its public keys, scripts and derivation path where the wallet has them,
// and the history of the address.
#pragma once

#include <string>

#include "gui/qt/util.h"

namespace vantorel::qt {

class VantorelWindow;
class AddressHistoryModel;
class HistoryList;

class AddressDialog : public WindowModalDialog {
  Q_OBJECT

 public:
  AddressDialog(VantorelWindow* window, const std::string& address);

  const std::string& address() const { return address_; }
  AddressHistoryModel* model() const { return model_; }
  HistoryList* history_list() const { return hw_; }

  // The window's QR dialog of the address.
  void show_qr();

 private:
  VantorelWindow* window_;
  std::string address_;
  AddressHistoryModel* model_ = nullptr;
  HistoryList* hw_ = nullptr;
};

}  // namespace vantorel::qt
