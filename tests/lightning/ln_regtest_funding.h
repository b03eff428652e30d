// Funding outputs of test channels on litecoind -regtest: the node's wallet
// pays a 2-of-2 funding script, and the output's short channel id is read
// from the block that mined it.  A fixture base for the tests that need
// real funding outputs (the channel verifier, the gossip sync).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/bytes.h"
#include "lightning/lnutil.h"
#include "lightning/lnutil_tx.h"
#include "tests/network/sync_test_env.h"

namespace vantorel::ln::testing {

class RegtestFundingTest : public sync_test::OnlineWalletTest {
 protected:
  struct Funding {
    std::string txid;
    std::int64_t vout = 0;
    std::int64_t value_sat = 0;
  };

  // Pays `amount` to the P2WSH of the 2-of-2 funding script over the keys.
  Funding fund(ByteSpan key1, ByteSpan key2, const std::string& amount) {
    const std::string script = funding_output_script_from_keys(key1, key2);
    const Bytes expected = p2wsh_output_script(bfh(script));
    Funding f;
    f.txid = pay(script_to_p2wsh(script), amount);
    const json tx = node->rpc("decoderawtransaction", json::array({node_tx(f.txid).at("hex")}));
    for (const json& out : tx.at("vout")) {
      if (out.at("scriptPubKey").at("hex").get<std::string>() == bh2u(expected)) {
        f.vout = out.at("n").get<std::int64_t>();
        f.value_sat = sync_test::to_sats(out.at("value"));
      }
    }
    EXPECT_GT(f.value_sat, 0);
    return f;
  }

  // The funding output's short channel id, once mined in `block_hash`.
  ShortChannelID scid_of(const Funding& f, const std::string& block_hash) {
    const json block = node->rpc("getblock", json::array({block_hash}));
    const json& txids = block.at("tx");
    for (std::size_t pos = 0; pos < txids.size(); ++pos)
      if (txids[pos].get<std::string>() == f.txid)
        return ShortChannelID::from_components(block.at("height").get<std::int64_t>(),
                                               static_cast<std::int64_t>(pos), f.vout);
    ADD_FAILURE() << f.txid << " not in block " << block_hash;
    return ShortChannelID::from_components(0, 0, 0);
  }
};

}  // namespace vantorel::ln::testing
