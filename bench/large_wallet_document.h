// A large standard p2wpkh wallet document for the benchmarks: 5,000
// derived addresses (4,000 receiving, 1,000 change) and 20,000 confirmed
// transactions: 10,000 payments in from outside, each followed by a payment
// out that spends that coin and sends its change to a change address, so
// 10,000 coins stay unspent.  Built in code with deterministic values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/wallet_fixture_util.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/util.h"
#include "wallet/keystore.h"
#include "wallet/wallet_db_upgrade.h"

namespace vantorel::bench::large_wallet {

// Builds a complete wallet document from a fixed seed, with filler bytes in place of real
// signatures. derive_chains turns the account's public key into addresses, and make_document then
// walks the transactions in pairs, serializing each with one_in_two_out and hashing it for its
// txid. The last_in_* variables carry a coin from the payment that creates it to the spend right
// after it, so the order of the loop matters. The same pass fills the tables and adds up the
// expected balance and coin count, which keeps them in step with the document.
constexpr int kTransactions = 20000;
constexpr int kReceiving = 4000;
constexpr int kChange = 1000;
// The last addresses of each chain stay unused, so that loading does not
// extend the chains.
constexpr int kUsedReceiving = kReceiving - 20;
constexpr int kUsedChange = kChange - 10;
constexpr int kFirstHeight = 100000;

// Appends the low n bytes of v, lowest first: put_le(b, 2, 4) adds 02 00 00 00. n must not exceed
// 8, since shifting a 64-bit value by 64 or more is undefined.
inline void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct RawTx {
  Bytes full;    // as stored (with the witness for a segwit spend)
  Bytes legacy;  // what the txid hashes
};

// One input, two outputs, version 2.  An incoming payment spends a coin from
// outside with a 106-byte signature script; a spend of one of the wallet's
// p2wpkh coins has an empty script and a two-item witness.
inline RawTx one_in_two_out(const Bytes& prev_txid, std::uint32_t n, bool segwit_spend, const Bytes& script0,
                     std::int64_t value0, const Bytes& script1, std::int64_t value1, std::uint32_t salt) {
  // Writes either form from one body, so that the two differ only in the witness parts.
  auto body = [&](Bytes& b, bool with_witness) {
    put_le(b, 2, 4);
    if (with_witness) {
      b.push_back(0);
      b.push_back(1);
    }
    b.push_back(1);
    // Txids are passed around in display order; the serialized input holds them reversed.
    b.insert(b.end(), prev_txid.rbegin(), prev_txid.rend());
    put_le(b, n, 4);
    if (segwit_spend) {
      b.push_back(0);
    } else {
      // The lengths have to match the filler: 71 is 1 + 66 + 4, 33 is 1 + 32, and with their two
      // push bytes they make 106. Changing a loop below means changing its length byte too, or the
      // rest is parsed at the wrong offset.
      b.push_back(106);
      b.push_back(71);
      b.push_back(0x30);
      for (int i = 0; i < 66; ++i) b.push_back(static_cast<std::uint8_t>((salt >> (8 * (i % 4))) ^ i));
      put_le(b, salt, 4);
      b.push_back(33);
      b.push_back(0x02);
      for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(salt * 31 + i));
    }
    put_le(b, 0xFFFFFFFD, 4);
    b.push_back(2);
    put_le(b, static_cast<std::uint64_t>(value0), 8);
    // A single length byte works only for scripts under 253 bytes.
    b.push_back(static_cast<std::uint8_t>(script0.size()));
    b.insert(b.end(), script0.begin(), script0.end());
    put_le(b, static_cast<std::uint64_t>(value1), 8);
    b.push_back(static_cast<std::uint8_t>(script1.size()));
    b.insert(b.end(), script1.begin(), script1.end());
    if (with_witness) {
      // Two items again sized by hand: 1 + 70 + 1 = 72 and 1 + 32 = 33.
      b.push_back(2);
      b.push_back(72);
      b.push_back(0x30);
      for (int i = 0; i < 70; ++i) b.push_back(static_cast<std::uint8_t>((salt >> (8 * (i % 4))) + i));
      b.push_back(0x01);
      b.push_back(33);
      b.push_back(0x03);
      for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(salt * 17 + i));
    }
    put_le(b, 0, 4);
  };
  RawTx tx;
  body(tx.legacy, false);
  if (segwit_spend)
    body(tx.full, true);
  else
    tx.full = tx.legacy;
  return tx;
}


struct Chains {
  std::vector<std::string> receiving, change;
};

// Derives each branch once and its addresses as children of it, from public keys alone. A position
// in a list equals the child index, so receiving[5] is child 5 of branch 0.
inline Chains derive_chains(const std::string& xpub) {
  const BIP32Node account = BIP32Node::from_xkey(xpub);
  Chains c;
  for (int chain = 0; chain < 2; ++chain) {
    const BIP32Node branch = account.subkey_at_public_derivation(std::vector<std::uint32_t>{std::uint32_t(chain)});
    auto& list = chain == 0 ? c.receiving : c.change;
    const int count = chain == 0 ? kReceiving : kChange;
    for (int i = 0; i < count; ++i) {
      const BIP32Node child = branch.subkey_at_public_derivation(std::vector<std::uint32_t>{std::uint32_t(i)});
      list.push_back(pubkey_to_address("p2wpkh", child.eckey().get_public_key_hex(true)));
    }
  }
  return c;
}

// Both out-parameters are written without a null check. With the constants above they become
// 7,798,165,000 and 10,000.
inline json make_document(std::int64_t* expected_balance, std::size_t* expected_utxos) {
  auto keystore = std::make_shared<BIP32_KeyStore>(json::object());
  keystore->add_xprv_from_seed(Bytes(32, 0x42), "p2wpkh", "m/84'/2'/0'");
  const Chains chains = derive_chains(keystore->get_master_public_key());

  std::vector<Bytes> external;
  for (int i = 0; i < 500; ++i) {
    Bytes h(20, 0xEE);
    // 500 indexes need two bytes to stay distinct: 256 gives 00 01.
    h[0] = static_cast<std::uint8_t>(i);
    h[1] = static_cast<std::uint8_t>(i >> 8);
    external.push_back(address_to_script_bytes(hash160_to_p2pkh(h)));
  }

  json transactions, txi, txo, spent, verified, fees, prevouts;
  std::map<std::string, json> history;  // address -> [[txid, height]...]
  std::map<std::string, json> prevouts_by_sh;
  std::map<std::string, std::string> scripthash_of;  // address -> script hash
  // Addresses recur through the loop, so each script hash is computed once. The returned reference
  // stays valid because map nodes do not move.
  auto scripthash = [&](const std::string& address) -> const std::string& {
    auto it = scripthash_of.find(address);
    if (it == scripthash_of.end()) it = scripthash_of.emplace(address, address_to_scripthash(address)).first;
    return it->second;
  };

  std::int64_t balance = 0;
  std::size_t utxos = 0;
  Bytes last_in_txid;
  std::int64_t last_in_value = 0;
  std::string last_in_address;
  for (int i = 0; i < kTransactions; ++i) {
    const int k = i / 2;
    // Four transactions share a height, so a payment and its spend land in the same block: 4 and 5
    // both give 100001. Heights never fall, which keeps each history in block order.
    const int height = kFirstHeight + i / 4;
    const bool incoming = i % 2 == 0;
    RawTx raw;
    std::string address;
    std::int64_t ours = 0;
    const Bytes& other = external[static_cast<std::size_t>(i) % external.size()];
    if (incoming) {
      // Wraps before the unused tail: k = 3980 returns to address 0.
      address = chains.receiving[static_cast<std::size_t>(k % kUsedReceiving)];
      ours = 1'000'000 + 37LL * k;
      // Hashing the index gives each payment its own outside txid, as add() needs keys that are
      // new.
      const Bytes outside = sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(&i), sizeof i));
      raw = one_in_two_out(outside, 1, false, address_to_script_bytes(address), ours, other, 5'000'000 + k,
                           static_cast<std::uint32_t>(i));
      const std::string txid = bh2u(txid_bytes(raw.legacy));
      // The key "1" is the output index passed to one_in_two_out above; for the wallet's own coins
      // it is "0".
      add(spent, bh2u(outside), {{"1", txid}});
      add(fees, txid, {nullptr, false, 1});
    } else {
      address = chains.change[static_cast<std::size_t>(k % kUsedChange)];
      const std::int64_t paid = 400'000 + k;
      const std::int64_t fee = 141 + k % 50;
      // The change is what remains of the coin: for k = 0, 1,000,000 - 400,000 - 141 = 599,859. It
      // stays positive because the coin grows by 37 per step and the payment by 1.
      ours = last_in_value - paid - fee;
      raw = one_in_two_out(last_in_txid, 0, true, address_to_script_bytes(address), ours, other, paid,
                           static_cast<std::uint32_t>(i));
      const std::string txid = bh2u(txid_bytes(raw.legacy));
      const std::string prev = bh2u(last_in_txid);
      add(txi, txid, {{last_in_address, {{prev + ":0", last_in_value}}}});
      add(spent, prev, {{"0", txid}});
      // A spend belongs to two histories: here that of the address whose coin it takes, and below
      // that of its change address.
      history[last_in_address].push_back({txid, height});
      add(fees, txid, {fee, true, 1});
      balance -= last_in_value;
      --utxos;
    }
    const Bytes id = txid_bytes(raw.legacy);
    const std::string txid = bh2u(id);
    add(transactions, txid, bh2u(raw.full));
    add(txo, txid, {{address, {{"0", {ours, false}}}}});
    history[address].push_back({txid, height});
    add(verified, txid, {height, 1'600'000'000 + 150LL * i, i % 4 + 1, bh2u(sha256(ByteSpan(id)))});
    prevouts_by_sh[scripthash(address)].push_back({txid + ":0", ours});
    prevouts_by_sh[script_to_scripthash(ByteSpan(other))].push_back({txid + ":1", incoming ? 5'000'000 + k : 400'000 + k});
    balance += ours;
    ++utxos;
    // Set on each pass, but read only by a spend, which always follows a payment in.
    last_in_txid = id;
    last_in_value = ours;
    last_in_address = address;
  }
  json addr_history = json::object();
  for (const auto* list : {&chains.receiving, &chains.change})
    for (const auto& a : *list) {
      // Unused addresses get an empty array. Histories are moved out, so the map must not be read
      // after this.
      auto it = history.find(a);
      add(addr_history, a, it == history.end() ? json::array() : std::move(it->second));
    }
  for (auto& [sh, list] : prevouts_by_sh) add(prevouts, sh, std::move(list));

  json doc = json::object();
  doc["seed_version"] = FINAL_SEED_VERSION;
  doc["wallet_type"] = "standard";
  doc["use_encryption"] = false;
  doc["keystore"] = keystore->dump();
  doc["addresses"] = {{"receiving", chains.receiving}, {"change", chains.change}};
  doc["transactions"] = std::move(transactions);
  doc["txi"] = std::move(txi);
  doc["txo"] = std::move(txo);
  doc["spent_outpoints"] = std::move(spent);
  doc["addr_history"] = std::move(addr_history);
  doc["verified_tx3"] = std::move(verified);
  doc["tx_fees"] = std::move(fees);
  doc["prevouts_by_scripthash"] = std::move(prevouts);
  // The last transaction is at height 104,999, so the stored 105,010 lies above all of them.
  doc["stored_height"] = kFirstHeight + kTransactions / 4 + 10;
  *expected_balance = balance;
  *expected_utxos = utxos;
  return doc;
}

}  // namespace vantorel::bench::large_wallet
