// What the install wizard needs of the daemon once it has a wallet file in
// hand: the wallet built from the storage and database it opened or wrote,
// started on the daemon's network and registered with the daemon.
#pragma once

#include <memory>

namespace vantorel {
class WalletDB;
class WalletStorage;
namespace interfaces {

class Node;
class Wallet;

// Builds the wallet of the kind the database names (WalletFileException
// for an unknown kind), starts it on the daemon's network (none offline),
// registers it with the daemon and returns the view of it.  A wallet the
// daemon already holds for the same path is returned instead, and the new
// one is not started.
std::unique_ptr<Wallet> start_wallet_from_storage(Node& node, std::shared_ptr<WalletStorage> storage,
                                                  std::shared_ptr<WalletDB> db);

}  // namespace interfaces
}  // namespace vantorel
