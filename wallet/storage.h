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
// Beside the file, "<path>.journal" holds the saves since the file was last
// written whole, so that a small change costs a small append:
//   header: magic "VLTCJRN1" | SHA-256 of the wallet file's bytes (the
//     document the journal belongs to; a journal of another document is
//     stale, ignored and removed);
//   records: length (4 bytes, little-endian) | CRC-32 of the length bytes
//     and the payload (4 bytes, little-endian) | payload.
// A payload is one save's changes (JsonDB::journal_record); in the journal
// of an encrypted file it is encrypted to the file's public key with the
// file's construction and magic.  A record cut mid-write (or damaged)
// fails its length or checksum: it and everything after it are dropped,
// logged, and reported by journal_warning().  Writing the whole file
// removes the journal; a cleanly closed wallet is the file alone.
//
// The storage keeps only the public key the file is encrypted to, never the
// password or the private key.  It has no lock of its own: it is used under
// the database lock when saving and from one thread while opening.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether the path names one of the files a wallet keeps beside itself
// rather than a wallet: its journal (a file whose name ends in ".journal"
// and that starts with the journal's magic) or a temporary file of a write
// or of the read/write probe (".tmp.<pid>", ".tmptest.<pid>").
bool is_wallet_side_file(const std::string& path);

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
  // A later set_password() does not change what this returns.  Journal
  // records not handed out by take_journal() are replayed into the text
  // first (so a reader that knows nothing of the journal reads the saved
  // state; the loaders take the records and replay them on the parsed
  // document instead, which saves a parse and a dump).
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
  // A whole write removes the journal (the new file's hash makes an old
  // journal stale even when the removal fails).
  void write(std::string_view data);

  // The journal.
  static std::string journal_path_of(const std::string& wallet_path);
  std::string journal_path() const { return journal_path_of(path_); }
  // A journal that belongs to the file is beside it.
  bool has_journal() const noexcept { return journal_exists_; }
  // The bytes of its durable part (header and intact records).
  std::size_t journal_size() const noexcept { return journal_size_; }
  // Whether a save may append a record: the file is on disk and known,
  // past the initial decryption, no password change waits for a whole
  // write, and the journal is not larger than the file.
  bool can_append_journal() const;
  // Appends one record (encrypted when a public key is set) and syncs it
  // to the disk before returning.  std::logic_error unless
  // can_append_journal(); StorageReadWriteError for an operating-system
  // failure (the journal's durable part is unchanged).
  void append_journal(std::string_view record);
  // The texts of the journal's intact records, in order (for an encrypted
  // file, after decrypt()), moved out: for the loader, which replays them
  // onto the document (replay_journal in wallet/json_db.h).
  std::vector<std::string> take_journal();
  // What was dropped from a journal cut in its last write, as a sentence
  // for the user; no value when nothing was dropped.
  const std::optional<std::string>& journal_warning() const noexcept { return journal_warning_; }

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
  mutable std::string raw_;
  mutable std::string decrypted_;
  std::optional<std::string> pubkey_;
  StorageEncryptionVersion version_ = StorageEncryptionVersion::PLAINTEXT;
  bool opened_encrypted_ = false;

  void read_journal();
  void apply_pending_journal() const;
  void drop_journal_from(std::size_t index, std::size_t file_size);
  void remove_journal_file();

  std::string doc_hash_;    // SHA-256 of the file's bytes; empty when unknown
  std::size_t doc_size_ = 0;
  bool journal_exists_ = false;
  bool needs_fold_ = false;  // a password change waits for a whole write
  std::size_t journal_size_ = 0;
  std::size_t journal_file_size_ = 0;  // as read, damaged tail included
  std::vector<std::size_t> journal_offsets_;  // of each intact record
  std::vector<std::string> journal_payloads_;  // until decrypted
  mutable std::vector<std::string> journal_texts_;
  std::optional<std::string> journal_warning_;
};

}  // namespace vantorel
