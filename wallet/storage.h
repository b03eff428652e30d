// The wallet file on disk: the read and write probe, detection of the
// encryption kind, decryption with a password, atomic writing and change of
// password.
//
// A plaintext file is exactly the database's dump text (UTF-8, no trailing
// line end).  An encrypted file is standard base64 text (no line breaks) of
//   magic "BIE1" (user password) or "BIE2" (password from a hardware
//   device) | 33-byte ephemeral public key | AES-128-CBC ciphertext of the
//   zlib stream of the UTF-8 JSON text | HMAC-SHA256 of all bytes before it
// (the message envelope of core/ecc.h).  The file key is PBKDF2-HMAC-SHA512
// of the password (empty salt, 1024 iterations, 64 bytes) reduced modulo
// the group order.
//
// The storage keeps only the public key the file is encrypted to, never the
// password or the private key.  It has no lock of its own: it is used under
// the database lock when saving and from one thread while opening.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/exceptions.h"
#include "core/logging.h"

namespace vantorel {

class ECPrivkey;
class ECPubkey;

enum class StorageEncryptionVersion : int {
  PLAINTEXT = 0,      // no encryption
  USER_PASSWORD = 1,  // password typed by the user
  XPUB_PASSWORD = 2,  // password derived from a hardware signing device
};

// The wallet path cannot be read or written.  what() is the underlying
// error's text; code() its errno value (0 when there is none).
class StorageReadWriteError : public VantorelError {
 public:
  StorageReadWriteError(const std::string& message, int code) : VantorelError(message), code_(code) {}
  int code() const noexcept { return code_; }
  const char* kind() const noexcept override { return "StorageReadWriteError"; }

 private:
  int code_;
};

// A storage opened where no file existed found a file there when it came
// to write its first one; that file is left untouched.
VANTOREL_DEFINE_ERROR(StorageWriteConflict, VantorelError)

// The derivation whose extended public key gives the password of a file
// encrypted with a hardware device: "m/5652814'/1112098098'".
std::string get_derivation_used_for_hw_device_encryption();

class WalletStorage : public Logger {
 public:
  // Standardizes the path, probes that it can be read and written
  // (StorageReadWriteError otherwise) and reads an existing file whole.
  // Something other than a regular file at the path (a FIFO, a device, a
  // directory) is refused before it is opened: StorageReadWriteError
  // "Cannot read file: not a regular file: <path>".  A file that is not
  // UTF-8 text is a WalletFileException.
  explicit WalletStorage(const std::string& path);
  ~WalletStorage() override;

  const std::string& path() const noexcept { return path_; }
  // The last component of the path.
  std::string basename() const;

  // The document text: for a file that was encrypted when opened, the
  // decrypted text (empty until decrypt() succeeds), else the file's text.
  // A later set_password() does not change what this returns.
  const std::string& read() const;
  // The same text, moved out (read() is empty afterwards): for a loader,
  // so that the text does not stay in memory beside the database.
  std::string take_text();
  // Encrypts when a public key is set and replaces the file atomically
  // (atomic_write_file: a temporary file beside it, synced, renamed over
  // it, the directory synced), keeping an existing file's mode (0600 for a
  // new file).  Any failure leaves the previous file as it was:
  // StorageReadWriteError for an operating-system failure,
  // StorageWriteConflict when the storage was opened for a missing file and
  // one has appeared since.  For that check the first write claims the name
  // exclusively (an empty file of mode 0600, which the rename replaces and
  // a failed write removes), so a file that appears at any moment before
  // the claim is never replaced; only a crash between the claim and the
  // rename can leave that empty file behind.
  void write(std::string_view data);

  // Set at construction and after each successful write; never re-read.
  bool file_exists() const noexcept { return file_exists_; }
  // Not encrypted, or the public key is known (after decrypt or
  // set_password).
  bool is_past_initial_decryption() const;
  bool is_encrypted() const noexcept { return version_ != StorageEncryptionVersion::PLAINTEXT; }
  bool is_encrypted_with_user_pw() const noexcept { return version_ == StorageEncryptionVersion::USER_PASSWORD; }
  bool is_encrypted_with_hw_device() const noexcept { return version_ == StorageEncryptionVersion::XPUB_PASSWORD; }
  StorageEncryptionVersion get_encryption_version() const noexcept { return version_; }
  // Hex of the compressed public key the file is (to be) encrypted to.
  const std::optional<std::string>& pubkey() const noexcept { return pubkey_; }

  // The file key of a password.
  static ECPrivkey get_eckey_from_password(std::string_view password);

  // Nothing when already past the initial decryption.  Otherwise derives
  // the key and decrypts the file: InvalidPassword for a wrong password
  // (the storage stays undecrypted), ValueError "invalid ciphertext: ..."
  // for a damaged envelope, WalletFileException when the content does not
  // inflate or is not UTF-8.
  void decrypt(std::string_view password);
  // The file text for `text`: unchanged without a public key, else
  // compressed, encrypted with the current version's magic and base64.
  std::string encrypt_before_writing(std::string_view text) const;
  // A plaintext storage accepts any password.  Otherwise decrypts first
  // when needed (and may raise); InvalidPassword when the password's key is
  // not the file's.
  void check_password(std::string_view password);
  // VantorelError "storage needs to be decrypted before changing password"
  // unless past the initial decryption.  No version means the current one.
  // A non-empty password with a version other than PLAINTEXT encrypts to
  // its key with that version; an empty one (or PLAINTEXT) turns the file
  // into plaintext.  Nothing is written here.
  void set_password(std::string_view password,
                    std::optional<StorageEncryptionVersion> enc_version = std::nullopt);

  // The file-text layer without a file.
  //
  // The version a file text announces: its base64 decoding (lenient:
  // characters outside the alphabet are skipped) starts with "BIE1" or
  // "BIE2"; anything else, and any decoding error, is PLAINTEXT.
  static StorageEncryptionVersion detect_encryption_version(std::string_view raw);
  // The JSON text inside an encrypted file text (errors as for decrypt).
  static std::string decrypt_file_text(std::string_view raw, StorageEncryptionVersion version,
                                       const ECPrivkey& key);
  // An encrypted file text for the JSON text.
  static std::string encrypt_file_text(std::string_view text, StorageEncryptionVersion version,
                                       const ECPubkey& pubkey);

 private:
  std::string path_;
  bool file_exists_ = false;
  std::string raw_;
  std::string decrypted_;
  std::optional<std::string> pubkey_;
  StorageEncryptionVersion version_ = StorageEncryptionVersion::PLAINTEXT;
  bool opened_encrypted_ = false;
};

}  // namespace vantorel
