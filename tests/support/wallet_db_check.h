// How a wallet file text opens, told in one text, so that two ways of
// loading the same text can be compared whole.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "wallet/json_db.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_db_upgrade.h"

namespace vantorel::test_support {

// The kind of every value, depth first: map, typed record (with its type)
// or plain value.
inline std::string stored_shape(const StoredDict& dict) {
  std::string out = "{";
  for (const auto& [key, value] : dict.items()) {
    out += key + ":";
    if (value.is_dict()) {
      out += stored_shape(*value.as_dict());
    } else if (value.is_typed()) {
      out += std::string("T(") + typeid(*value.as_typed()).name() + ")";
    } else {
      out += std::string("J(") + value.as_json().type_name() + ")";
    }
    out += ",";
  }
  return out + "}";
}

// Ready or not, modified or not, the kinds of its values and its file form;
// or the refusal.
inline std::string opened_wallet_db(const std::function<std::unique_ptr<WalletDB>()>& make) {
  try {
    auto db = make();
    std::string out = db->is_ready_to_be_used_by_wallet() ? "ready " : "not ready ";
    out += db->modified() ? "modified\n" : "unmodified\n";
    if (db->is_root_stored_dict()) out += stored_shape(*db->root()) + "\n";
    return out + db->dump();
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

// A text opened from the text itself (borrowed and handed over) and from
// its decoded document.
struct WalletTextOpenings {
  std::string from_text;
  std::string from_moved_text;
  std::string from_decoded;
};

inline WalletTextOpenings open_wallet_text_both_ways(const std::string& text, bool manual_upgrades) {
  WalletTextOpenings out;
  out.from_text = opened_wallet_db([&] { return std::make_unique<WalletDB>(text, manual_upgrades); });
  out.from_moved_text = opened_wallet_db([&] { return std::make_unique<WalletDB>(std::string(text), manual_upgrades); });
  out.from_decoded = opened_wallet_db([&] {
    JsonDB log_owner;
    return std::make_unique<WalletDB>(db_upgrade::parse_wallet_text(text, log_owner), manual_upgrades);
  });
  return out;
}

// A text opened as a program opens a file: handed over, released while the
// database is built, and given again by `reread` when the general way
// needs it (`rereads` counts those).
// `with_journal_records`: through the constructor that the programs use,
// which takes the file's journal records too (none here).
inline std::string open_wallet_text_released(const std::string& text, bool manual_upgrades, int* rereads,
                                             bool with_journal_records = false) {
  const std::function<std::string()> reread = [&] {
    ++*rereads;
    return text;
  };
  return opened_wallet_db([&] {
    if (with_journal_records)
      return std::make_unique<WalletDB>(std::string(text), std::vector<std::string>{}, manual_upgrades, reread);
    return std::make_unique<WalletDB>(std::string(text), reread, manual_upgrades);
  });
}

}  // namespace vantorel::test_support
