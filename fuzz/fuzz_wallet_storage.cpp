// The wallet-file reader: detection of the encryption, decryption with a
// fixed password and the JSON document read into a database.
//
// The first byte chooses what the rest is:
//   0: a whole file text (detected, decrypted when it announces an
//      envelope, decoded and loaded; a loaded document must dump to a
//      text that loads and dumps to the same text again);
//   1: the content of a valid envelope for the fixed key (so the inflater
//      and the text check see arbitrary bytes);
//   2: a document text that is encrypted and decrypted again, which must
//      give it back.
// Refusals are errors of the program's own kinds; anything else crashes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/util.h"
#include "wallet/json_db.h"
#include "wallet/storage.h"

using namespace vantorel;

namespace {

// Types some values, as the wallet database does, so that the conversions
// and the typed writer are exercised too.
struct TextValue : StoredValueBase {
  std::string text;
  explicit TextValue(std::string t) : text(std::move(t)) {}
  json to_json() const override { return text; }
};

class FuzzDB : public JsonDB {
 public:
  using JsonDB::JsonDB;
  bool _should_convert_to_stored_dict(const std::string& key) const override { return key != "keystore"; }
  void _convert_dict(const StoredPath&, const std::string& key, StoredItems& items) override {
    if (key != "transactions") return;
    for (auto& [k, v] : items)
      if (v.is_json() && v.as_json().is_string()) v = StoredValue(std::make_shared<TextValue>(v.as_json().get<std::string>()));
  }
};

const ECPrivkey& key() {
  static const ECPrivkey k = WalletStorage::get_eckey_from_password("fuzz");
  return k;
}

const ECPrivkey& ephemeral() {
  static const ECPrivkey k = ECPrivkey::from_secret_scalar(BigInt(12345));
  return k;
}

void load_document(const std::string& text) {
  json doc = json_decode(text);
  if (!doc.is_object()) return;
  FuzzDB db(std::move(doc));
  db.wrap_root_as_stored_dict();
  std::string once;
  try {
    once = db.dump();
  } catch (const TypeError&) {
    return;  // a text that is not UTF-8 inside the document
  }
  FuzzDB again(json_decode(once));
  again.wrap_root_as_stored_dict();
  if (again.dump() != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (mode == 0) {
      const StorageEncryptionVersion version = WalletStorage::detect_encryption_version(rest);
      if (version == StorageEncryptionVersion::PLAINTEXT) {
        if (is_valid_utf8(rest)) load_document(rest);
      } else {
        load_document(WalletStorage::decrypt_file_text(rest, version, key()));
      }
    } else if (mode == 1) {
      const std::string raw = key().encrypt_message(to_bytes(std::span<const std::uint8_t>(data + 1, size - 1)),
                                                    "BIE2", ephemeral());
      if (WalletStorage::detect_encryption_version(raw) != StorageEncryptionVersion::XPUB_PASSWORD) __builtin_trap();
      load_document(WalletStorage::decrypt_file_text(raw, StorageEncryptionVersion::XPUB_PASSWORD, key()));
    } else {
      if (!is_valid_utf8(rest)) return 0;
      const std::string raw = WalletStorage::encrypt_file_text(rest, StorageEncryptionVersion::USER_PASSWORD, key());
      if (WalletStorage::decrypt_file_text(raw, StorageEncryptionVersion::USER_PASSWORD, key()) != rest)
        __builtin_trap();
    }
  } catch (const VantorelError&) {
    // A refusal with its text.
  }
  return 0;
}
