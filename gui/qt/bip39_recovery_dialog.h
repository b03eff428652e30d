// Finding the accounts a BIP39 seed already has: the dialog scans the known
// wallet layouts on the servers (on its own task thread) and lets the user
// pick one of the accounts found.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gui/interfaces/seeds.h"
#include "gui/qt/util.h"

class QCloseEvent;
class QListWidget;
class QVBoxLayout;

namespace vantorel::interfaces {
class Node;
}

namespace vantorel::qt {

class Bip39RecoveryDialog : public WindowModalDialog {
  Q_OBJECT

 public:
  using OnAccountSelect = std::function<void(const interfaces::Bip39Account& account)>;

  // Scans over the process's network with the seed's account keys.
  Bip39RecoveryDialog(QWidget* parent, interfaces::Node& node, interfaces::AccountXpubGetter get_account_xpub,
                      OnAccountSelect on_account_select);
  // Scans with the given discovery.
  Bip39RecoveryDialog(QWidget* parent, std::shared_ptr<interfaces::Bip39AccountDiscovery> discovery,
                      OnAccountSelect on_account_select);
  ~Bip39RecoveryDialog() override;

  // Closing (OK, Cancel, the close box) stops the scan; the dialog deletes
  // itself once its thread has ended.
  void done(int r) override;

  QPushButton* ok_button() const { return ok_button_; }
  QWidget* content() const { return content_; }
  QListWidget* accounts_list() const { return list_; }
  TaskThread* thread() const { return thread_; }
  // The accounts found, once the scan has succeeded.
  const std::optional<std::vector<interfaces::Bip39Account>>& accounts() const { return accounts_; }

 private:
  void start();
  void clear_content();
  void on_recovery_success(const std::vector<interfaces::Bip39Account>& accounts);
  void on_recovery_error(const ExcInfo& exc_info);
  void on_ok_button_click();

  std::shared_ptr<interfaces::Bip39AccountDiscovery> discovery_;
  OnAccountSelect on_account_select_;
  QWidget* content_ = nullptr;
  QVBoxLayout* content_layout_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* ok_button_ = nullptr;
  TaskThread* thread_ = nullptr;
  std::optional<std::vector<interfaces::Bip39Account>> accounts_;
  bool closing_ = false;
};

}  // namespace vantorel::qt
