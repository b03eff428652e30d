/*
 * Turns a wallet file's storage and database into a view of a running wallet, reusing the wallet
 * the daemon already holds for that path. A new wallet is started before it is added, so an
 * exception on the way leaves the daemon without it.
 */
#include "gui/interfaces/wizard_support.h"

#include <stdexcept>
#include <utility>

#include "app/daemon.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/seam_detail.h"
#include "gui/interfaces/wallet.h"
#include "network/network.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::interfaces {

std::unique_ptr<Wallet> start_wallet_from_storage(Node& node, std::shared_ptr<WalletStorage> storage,
                                                  std::shared_ptr<WalletDB> db) {
  if (!storage || !db) throw std::invalid_argument("start_wallet_from_storage: no storage or database");
  Daemon& daemon = detail::daemon_of(node);
  auto rules = detail::rules_of(node);
  // A second window asking for the same file gets the wallet already open.
  if (auto open = daemon.get_wallet(storage->path())) return detail::make_wallet(std::move(open), rules);
  // Qualified because plain Wallet here means the view class. Both pointers are given away, so the
  // path must be read earlier.
  std::shared_ptr<Abstract_Wallet> wallet = vantorel::Wallet(std::move(db), std::move(storage), node.config());
  wallet->start_network(daemon.network());
  daemon.add_wallet(wallet);
  return detail::make_wallet(std::move(wallet), rules);
}

}  // namespace vantorel::interfaces
