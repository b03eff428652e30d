// Pieces the wallet benchmarks share to build large wallet documents fast.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/json.h"
#include "core/util.h"

namespace vantorel::bench {

// The txid (display order) of a transaction's legacy serialization.
inline Bytes txid_bytes(const Bytes& legacy) {
  Bytes h = sha256d(ByteSpan(legacy));
  return Bytes(h.rbegin(), h.rend());
}

// Appends a member without the key search of operator[] (the caller knows
// the key is new).
inline void add(json& object, const std::string& key, json value) {
  if (!object.is_object()) object = json::object();
  auto& items = static_cast<std::vector<json::object_t::value_type>&>(object.get_ref<json::object_t&>());
  items.emplace_back(key, std::move(value));
}

}  // namespace vantorel::bench
