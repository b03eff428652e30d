// The wallet as the command layer sees it.
#pragma once

#include <string>

namespace vantorel {

class Abstract_Wallet {
 public:
  virtual ~Abstract_Wallet();
  // Whether the wallet's key material is protected by a password.
  virtual bool has_password() const = 0;
  // Path of the wallet file.
  virtual std::string storage_path() const = 0;
};

}  // namespace vantorel
