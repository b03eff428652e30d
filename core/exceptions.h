// The exceptions that cross subsystem borders.  what() is the exact text a
// user sees; texts pass through the translation function.
#pragma once

#include <stdexcept>
#include <string>

#include "core/i18n.h"

namespace vantorel {

// Base of the program's own errors.  Plain errors that carry only a message
// ("wallet not loaded", "Password required") are raised as VantorelError.
class VantorelError : public std::runtime_error {
 public:
  explicit VantorelError(const std::string& message) : std::runtime_error(message) {}
  // Name of the error's kind, shown when its text is empty.
  virtual const char* kind() const noexcept { return "VantorelError"; }
};

#define VANTOREL_DEFINE_ERROR(Name, Base)                                     \
  class Name : public Base {                                                  \
   public:                                                                    \
    using Base::Base;                                                         \
    const char* kind() const noexcept override { return #Name; }              \
  };

// An error whose text is fixed and translated at construction.
#define VANTOREL_DEFINE_FIXED_ERROR(Name, Base, Text)                         \
  class Name : public Base {                                                  \
   public:                                                                    \
    Name() : Base(_(Text)) {}                                                 \
    explicit Name(const std::string& message) : Base(message) {}              \
    const char* kind() const noexcept override { return #Name; }              \
  };

VANTOREL_DEFINE_FIXED_ERROR(NotEnoughFunds, VantorelError, "Insufficient funds")
VANTOREL_DEFINE_FIXED_ERROR(NoDynamicFeeEstimates, VantorelError, "Dynamic fee estimates not available")
VANTOREL_DEFINE_FIXED_ERROR(MultipleSpendMaxTxOutputs, VantorelError, "At most one output can be set to spend max")
// InvalidPassword and WalletFileException share VantorelError as a virtual
// base, so one error can be both (the password-hash version errors) and
// still be caught once as VantorelError or std::exception.  A class derived
// from either of them initialises VantorelError itself.
class InvalidPassword : public virtual VantorelError {
 public:
  InvalidPassword() : VantorelError(_("Incorrect password")) {}
  explicit InvalidPassword(const std::string& message) : VantorelError(message) {}
  const char* kind() const noexcept override { return "InvalidPassword"; }

 protected:
  // For subclasses, which pass the message to VantorelError directly.
  struct ViaVirtualBase {};
  explicit InvalidPassword(ViaVirtualBase) : VantorelError("") {}
};
VANTOREL_DEFINE_ERROR(AddTransactionException, VantorelError)
VANTOREL_DEFINE_FIXED_ERROR(UnrelatedTransactionException, AddTransactionException,
                            "Transaction is unrelated to this wallet.")
class WalletFileException : public virtual VantorelError {
 public:
  explicit WalletFileException(const std::string& message) : VantorelError(message) {}
  const char* kind() const noexcept override { return "WalletFileException"; }

 protected:
  struct ViaVirtualBase {};
  explicit WalletFileException(ViaVirtualBase) : VantorelError("") {}
};
VANTOREL_DEFINE_ERROR(BitcoinException, VantorelError)
VANTOREL_DEFINE_ERROR(UserFacingException, VantorelError)
VANTOREL_DEFINE_ERROR(InvoiceError, UserFacingException)
VANTOREL_DEFINE_ERROR(InvalidBitcoinURI, VantorelError)

// "Failed to import from file." + "\n" + message.
class FileImportFailed : public VantorelError {
 public:
  explicit FileImportFailed(const std::string& message = "");
  const std::string& message() const noexcept { return message_; }
  const char* kind() const noexcept override { return "FileImportFailed"; }
 private:
  std::string message_;
};

// "Failed to export to file." + "\n" + message.
class FileExportFailed : public VantorelError {
 public:
  explicit FileExportFailed(const std::string& message = "");
  const std::string& message() const noexcept { return message_; }
  const char* kind() const noexcept override { return "FileExportFailed"; }
 private:
  std::string message_;
};

// Text is the offending unit.
VANTOREL_DEFINE_ERROR(UnknownBaseUnit, VantorelError)

// The user cancelled; callers end the operation silently and never show it.
class UserCancelled : public VantorelError {
 public:
  UserCancelled() : VantorelError("") {}
  const char* kind() const noexcept override { return "UserCancelled"; }
};

// Cancellation of an asynchronous task (the counterpart of an aborted
// operation).  Task groups and wrappers let it pass through unchanged.
class CancelledError : public VantorelError {
 public:
  CancelledError() : VantorelError("") {}
  const char* kind() const noexcept override { return "CancelledError"; }
};

// Wrong-typed or malformed values ("Not a string or bytes like object", ...).
VANTOREL_DEFINE_ERROR(TypeError, VantorelError)
VANTOREL_DEFINE_ERROR(ValueError, VantorelError)
// An index or length outside what is there (for example a DER length past
// the end of its input).
VANTOREL_DEFINE_ERROR(IndexError, VantorelError)
// A number that does not fit the requested width or range.
VANTOREL_DEFINE_ERROR(OverflowError, ValueError)
// An operation that a case (a script type, a wallet kind) does not offer.
VANTOREL_DEFINE_ERROR(NotImplementedError, VantorelError)

// Kind name of any exception, for messages of the form "<kind>: <text>".
std::string exception_kind(const std::exception& e);

}  // namespace vantorel
