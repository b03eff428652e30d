/*
 * Defines the wallet base class's destructor out of line.
 */
#include "wallet/wallet.h"

namespace vantorel {

// Members go in reverse declaration order, so lnworker_ is released before storage_.
Abstract_Wallet::~Abstract_Wallet() = default;

}  // namespace vantorel
