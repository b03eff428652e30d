// The HTLC log: the add/sign/revoke cycle in both directions, settles and
// fails with the balances they give at old and current commitments, the
// pruning of the active sets, fee updates, the unsigned updates dropped on
// reconnection, the messages kept for replay, the helper tables, refused
// updates that leave the log as it was, and logs reopened from their stored
// form (plain and through a wallet database).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnutil.h"
#include "tests/support/test_util.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {
namespace {

using test_support::error_text;

// The rate of fee entry "0" in both sub-logs. The JSON texts below spell it out as 253, so the two
// must change together.
constexpr std::int64_t kInitialFee = 253;

// Builds an HTLC from id and amount alone, so two managers given the same pair hold equal records.
// The hash is filler without a known preimage: id 3 with 1000 msat gives 0xf7 (1000 % 251 = 247)
// followed by 31 bytes of 0x43. The modulo on the id keeps the filler byte between 0x40 and 0x7f.
UpdateAddHtlc make_htlc(std::int64_t id, std::int64_t amount_msat) {
  Bytes hash(32, static_cast<std::uint8_t>(0x40 + id % 64));
  hash[0] = static_cast<std::uint8_t>(amount_msat % 251);
  return UpdateAddHtlc(UpdateAddHtlc::Fields{amount_msat, hash, 500 + id, 1600000000 + id, id});
}

// Reduces HTLCs to their ids in the order given. An HTLC without an id must not be passed, as the
// optional is dereferenced unchecked.
std::vector<std::int64_t> ids_of(const std::vector<UpdateAddHtlc>& htlcs) {
  std::vector<std::int64_t> out;
  for (const auto& h : htlcs) out.push_back(*h.htlc_id());
  return out;
}

// (direction, id) pairs.
json pairs_of(const std::vector<std::pair<Direction, UpdateAddHtlc>>& htlcs) {
  // Starting from json::array() makes an empty list compare equal to [] and not to null.
  json out = json::array();
  // The direction is seen from the owner of the commitment, -1 for sent and 1 for received. Our
  // HTLC 0 is [-1,0] in our own commitments and [1,0] in the remote's.
  for (const auto& [d, h] : htlcs) out.push_back(json::array({static_cast<int>(d), *h.htlc_id()}));
  return out;
}

// Everything the log answers, at every commitment number it has seen and
// the next one.
json snapshot(const HTLCManager& hm) {
  json out = json::object();
  for (HTLCOwner s : {LOCAL, REMOTE}) {
    json side = json::object();
    side["oldest"] = hm.ctn_oldest_unrevoked(s);
    side["latest"] = hm.ctn_latest(s);
    side["pending"] = hm.is_revack_pending(s);
    side["next_id"] = hm.get_next_htlc_id(s);
    side["oldest_ctx"] = pairs_of(hm.get_htlcs_in_oldest_unrevoked_ctx(s));
    side["latest_ctx"] = pairs_of(hm.get_htlcs_in_latest_ctx(s));
    side["next_ctx"] = pairs_of(hm.get_htlcs_in_next_ctx(s));
    side["fee_next"] = hm.get_feerate_in_next_ctx(s);
    // Called without a commitment number or a starting balance, so the default arguments are
    // covered as well.
    side["balance_default"] = hm.get_balance_msat(LOCAL, s);
    json per_ctn = json::array();
    // Starts at -1, the number a log has before the channel is open, so row i belongs to
    // commitment i - 1. With a latest number of 3 the rows run from -1 to 4.
    for (std::int64_t c = -1; c <= hm.ctn_latest(s) + 1; ++c) {
      json at = json::object();
      at["htlcs"] = pairs_of(hm.htlcs(s, c));
      at["settled"] = pairs_of(hm.all_settled_htlcs_ever(s, c));
      // The log stores changes and no balances, so the opening amounts are passed in. The same two
      // figures must be used in each snapshot for the snapshots to be comparable.
      at["local_balance"] = hm.get_balance_msat(LOCAL, s, c, 1000000);
      at["remote_balance"] = hm.get_balance_msat(REMOTE, s, c, 500000);
      at["fee"] = hm.get_feerate(s, c);
      // Received HTLCs are looked up by our commitment numbers, sent and failed ones by the
      // remote's, so each query is asked only on the side whose numbers it takes.
      if (s == LOCAL) {
        at["received"] = ids_of(hm.received_in_ctn(c));
      } else {
        at["sent"] = ids_of(hm.sent_in_ctn(c));
        at["failed"] = ids_of(hm.failed_in_ctn(c));
      }
      per_ctn.push_back(std::move(at));
    }
    side["per_ctn"] = std::move(per_ctn);
    json flags = json::array();
    // Walks the ids from 0 up to the next one, which suits logs whose ids run without gaps.
    for (std::int64_t id = 0; id < hm.get_next_htlc_id(s); ++id)
      flags.push_back(json::array({hm.was_htlc_preimage_released(id, s), hm.was_htlc_failed(id, s)}));
    side["flags"] = std::move(flags);
    out[s == LOCAL ? "local" : "remote"] = std::move(side);
  }
  out["ever"] = pairs_of(hm.all_htlcs_ever());
  return out;
}

class HtlcLog : public ::testing::Test {
 protected:
  // The manager works on the same dictionary the fixture holds, so a test can compare what the
  // manager answers with what was stored.
  HtlcLog() : log(StoredDict::create()), hm(std::make_unique<HTLCManager>(log, kInitialFee)) {
    // Moves both sides from commitment -1 to 0, where the tests expect to start.
    hm->channel_open_finished();
  }

  // We sign the remote commitment; the remote revokes its previous one.
  void we_sign() {
    // The signature must come first: it puts a new remote commitment beside the old one, and the
    // revocation then retires the old one. Signing again in between throws.
    hm->send_ctx();
    hm->recv_rev();
  }
  // The remote signs ours; we revoke our previous one.
  void they_sign() {
    // The mirror image of we_sign: our latest number rises on the signature, and our oldest
    // unrevoked one follows when we revoke.
    hm->recv_ctx();
    hm->send_rev();
  }
  void round() {
    // Since we sign first, an HTLC of ours reaches both commitments in one round. One from the
    // remote reaches only ours, because our revocation comes last, and it needs a further we_sign
    // to enter the remote's.
    we_sign();
    they_sign();
  }
  UpdateAddHtlc send(std::int64_t amount_msat) {
    // The id is taken from the log, as send_htlc refuses anything but the next one.
    return hm->send_htlc(make_htlc(hm->get_next_htlc_id(LOCAL), amount_msat));
  }
  UpdateAddHtlc recv(std::int64_t amount_msat) {
    const UpdateAddHtlc h = make_htlc(hm->get_next_htlc_id(REMOTE), amount_msat);
    hm->recv_htlc(h);
    return h;
  }
  // The manager gets a new dictionary built from the JSON. From here on `log` still refers to the
  // old one and no longer shows what hm does. No fee rate is passed, since the stored entries
  // supply it.
  void reopen() { hm = std::make_unique<HTLCManager>(StoredDict::create(log->to_json())); }

  // Must stay declared before hm: members are initialised in declaration order, and the manager is
  // constructed from this pointer.
  std::shared_ptr<StoredDict> log;
  std::unique_ptr<HTLCManager> hm;
};

// ---------------------------------------------------------------------------
// A new log

TEST(HtlcLogNew, InitialisesTheStoredFormAndTheCommitmentNumbers) {
  auto log = StoredDict::create();
  HTLCManager hm(log, kInitialFee);
  for (HTLCOwner s : {LOCAL, REMOTE}) {
    EXPECT_EQ(hm.ctn_latest(s), -1);
    EXPECT_EQ(hm.ctn_oldest_unrevoked(s), -1);
    EXPECT_EQ(hm.ctn_latest(s) + 1, 0);
    EXPECT_FALSE(hm.is_revack_pending(s));
    EXPECT_EQ(hm.get_next_htlc_id(s), 0);
  }
  // Both sides start with the same sub-log. Key "1" is ours and "-1" the remote's, and the fee
  // entry "0" applies from commitment 0 on both sides.
  const json sub = json::parse(R"({"adds":{},"locked_in":{},"settles":{},"fails":{},
      "fee_updates":{"0":{"rate":253,"ctn_local":0,"ctn_remote":0}},
      "revack_pending":false,"next_htlc_id":0,"ctn":-1})");
  // The keys are added in the order the constructor is expected to write them, because the texts
  // are compared and not just the values.
  json expected = json::object();
  expected["1"] = sub;
  expected["-1"] = sub;
  expected["unacked_local_updates2"] = json::object();
  expected["unfulfilled_htlcs"] = json::object();
  expected["fail_htlc_reasons"] = json::object();
  EXPECT_EQ(log->to_json().dump(), expected.dump());  // key order included

  hm.channel_open_finished();
  for (HTLCOwner s : {LOCAL, REMOTE}) {
    EXPECT_EQ(hm.ctn_latest(s), 0);
    EXPECT_EQ(hm.ctn_oldest_unrevoked(s), 0);
    EXPECT_EQ(hm.ctn_latest(s) + 1, 1);
    EXPECT_EQ(log->get_dict(s == LOCAL ? "1" : "-1")->at("ctn").as_json(), 0);
  }
  // Opened again with a fee rate: the existing fee entries stay.
  HTLCManager again(log, 999);
  EXPECT_EQ(again.get_feerate(LOCAL, 0), kInitialFee);
  // The commitment number also comes from the stored log; a second manager does not set it back to
  // -1.
  EXPECT_EQ(again.ctn_latest(REMOTE), 0);
}

TEST(HtlcLogNew, AnUpgradedOldLogGetsTheMissingTablesAndKeepsItsFeeUpdates) {
  // The form the wallet upgrader leaves: adds and fee updates only.
  auto log = StoredDict::create(json::parse(
      R"({"1":{"adds":{},"fee_updates":{"0":{"rate":253,"ctn_local":0,"ctn_remote":0}}},
          "-1":{"adds":{},"fee_updates":{"0":{"rate":253,"ctn_local":0,"ctn_remote":0},
                                          "1":{"rate":300,"ctn_local":5,"ctn_remote":4}}}})"));
  HTLCManager hm(log, 1000);
  for (const char* key : {"unacked_local_updates2", "unfulfilled_htlcs", "fail_htlc_reasons"})
    EXPECT_TRUE(log->get_dict(key) && log->get_dict(key)->empty()) << key;
  // Still one entry: the 1000 passed to the constructor was not added to a table that already had
  // a rate.
  EXPECT_EQ(log->get_dict("1")->get_dict("fee_updates")->size(), 1u);
  // The rate is that of the last entry whose number for the asked side has been reached. The
  // remote's entry "1" counts from 5 on our side and from 4 on the remote's, so commitment 4 is at
  // 253 for us and at 300 for the remote.
  EXPECT_EQ(hm.get_feerate(LOCAL, 4), 253);
  EXPECT_EQ(hm.get_feerate(LOCAL, 5), 300);
  EXPECT_EQ(hm.get_feerate(REMOTE, 3), 253);
  EXPECT_EQ(hm.get_feerate(REMOTE, 4), 300);
  // Values missing from the old form take those of a new log: next id 0 and commitment number -1.
  EXPECT_EQ(hm.get_next_htlc_id(REMOTE), 0);
  EXPECT_EQ(hm.ctn_latest(LOCAL), -1);
}

TEST(HtlcLogNew, MalformedLogsAreRefused) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ctn text", R"({"1":{"ctn":"x"}})"},
      {"sub-log not a map", R"({"-1":5})"},
      {"adds not a map", R"({"1":{"adds":[1,2]}})"},
      {"add not a tuple", R"({"1":{"adds":{"0":[1,2,3]}}})"},
      {"key not decimal", R"({"1":{"locked_in":{"a":{"1":0,"-1":0}}}})"},
      {"ctn of a record", R"({"1":{"settles":{"0":{"1":"x","-1":0}}}})"},
      {"fee without rate", R"({"1":{"fee_updates":{"0":{"ctn_local":0}}}})"},
      {"revack not bool", R"({"1":{"revack_pending":1}})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The refusal comes from the constructor, before any query is made. Absent tables alone are
    // acceptable, as the test above shows, so it is the content of the tables that is at fault
    // here.
    EXPECT_THROW(HTLCManager(StoredDict::create(json::parse(text))), ValueError);
  }
}

TEST(HtlcLogNew, IdsFarApartAreKeptApartAndAnswered) {
  // Ids normally run from 0 without gaps; a stored log with one far away
  // still answers for each.
  json log = json::object();
  json sub = json::object();
  sub["adds"] = json::object();
  sub["locked_in"] = json::object();
  // Two records with nearly a million unused ids between them: a lookup that takes an id for a
  // position in a list would go wrong here.
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{1000000}}) {
    sub["adds"][std::to_string(id)] = make_htlc(id, 10 + id).to_tuple();
    sub["locked_in"][std::to_string(id)] = json::parse(R"({"1":1,"-1":1})");
  }
  // One above the highest stored id, as the log itself would have counted.
  sub["next_htlc_id"] = 1000001;
  sub["ctn"] = 1;
  log["1"] = sub;
  log["-1"] = json{{"ctn", 1}, {"fee_updates", json{{"0", {{"rate", 253}, {"ctn_local", 0}, {"ctn_remote", 0}}}}}};
  HTLCManager hm(StoredDict::create(log));
  EXPECT_EQ(pairs_of(hm.get_htlcs_in_oldest_unrevoked_ctx(LOCAL)), json::parse("[[-1,0],[-1,1000000]]"));
  EXPECT_EQ(hm.get_htlc_by_id(LOCAL, 1000000).amount_msat(), 1000010);
  // An id in the gap is answered as not active and raises nothing.
  EXPECT_FALSE(hm.is_htlc_active_at_ctn(LOCAL, 1, LOCAL, 999999));
  hm.recv_settle(1000000);
  // The settle takes effect in the commitment after the latest, 2. Only the settled HTLC counts,
  // 10 + 1000000 = 1000010 msat, taken from a starting balance of 0; HTLC 0 is still open and
  // moves nothing.
  EXPECT_EQ(hm.get_balance_msat(LOCAL, LOCAL, 2, 0), -1000010);
  // Both HTLCs were locked in at commitment 1, so commitment 0 has none.
  EXPECT_EQ(pairs_of(hm.htlcs(LOCAL, 0)), json::array());
  EXPECT_EQ(hm.all_htlcs_ever().size(), 2u);
}

// ---------------------------------------------------------------------------
// Refused updates

TEST_F(HtlcLog, RefusedUpdatesRaiseTheirTextsAndLeaveTheLogAsItWas) {
  // Nothing is signed after these two adds. Both next ids are now 1, which is the number the error
  // texts name.
  send(1000);
  recv(2000);
  // The remote HTLC is in our next commitment only; ours in the remote's.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  // Ids are refused both when they skip ahead and when they repeat. A removal needs the HTLC in
  // the commitment of the side that receives the removal: ours for recv_settle, the remote's for
  // send_settle.
  const std::vector<Case> cases = {
      {"local id", [&] { hm->send_htlc(make_htlc(2, 1)); }, "unexpected local htlc_id. next should be 1 but got 2"},
      {"local id repeated", [&] { hm->send_htlc(make_htlc(0, 1)); },
       "unexpected local htlc_id. next should be 1 but got 0"},
      {"remote id", [&] { hm->recv_htlc(make_htlc(5, 1)); }, "unexpected remote htlc_id. next should be 1 but got 5"},
      {"settle unknown", [&] { hm->send_settle(7); }, "(local) cannot remove htlc that is not there..."},
      {"settle not in the remote ctx", [&] { hm->send_settle(0); }, "(local) cannot remove htlc that is not there..."},
      {"fail not in the remote ctx", [&] { hm->send_fail(0); }, "(local) cannot remove htlc that is not there..."},
      {"recv settle not in our ctx", [&] { hm->recv_settle(0); }, "(remote) cannot remove htlc that is not there..."},
      {"recv fail unknown", [&] { hm->recv_fail(3); }, "(remote) cannot remove htlc that is not there..."},
  };
  const std::string before = log->to_json().dump();
  const json answers = snapshot(*hm);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text<LightningError>(c.call), c.error);
    // Compared after each call, so a refused update that wrote part of a record is pinned to its
    // case. The answers from memory are compared once, after the loop.
    EXPECT_EQ(log->to_json().dump(), before);
  }
  EXPECT_EQ(snapshot(*hm), answers);

  // A second signature while a revocation is owed is a programming error.
  hm->send_ctx();
  // Both sides have now signed and neither has revoked, so a further signature in either direction
  // must throw.
  hm->recv_ctx();
  const std::string signed_state = log->to_json().dump();
  EXPECT_THROW(hm->send_ctx(), std::logic_error);
  EXPECT_THROW(hm->recv_ctx(), std::logic_error);
  EXPECT_EQ(log->to_json().dump(), signed_state);

  // A removal already made cannot be made twice.
  hm->recv_rev();
  hm->send_rev();
  // Our HTLC 0 is due in local commitment 2: when the remote revoked, its signature for our
  // commitment 1 had already arrived. This round makes 2 the current one.
  round();
  hm->recv_settle(0);
  const std::string settled = log->to_json().dump();
  EXPECT_EQ(error_text<LightningError>([&] { hm->recv_settle(0); }), "(remote) cannot remove htlc that is not there...");
  // A settled HTLC cannot be failed either; the two kinds of removal exclude each other.
  EXPECT_EQ(error_text<LightningError>([&] { hm->recv_fail(0); }), "(remote) cannot remove htlc that is not there...");
  EXPECT_EQ(log->to_json().dump(), settled);
}

// ---------------------------------------------------------------------------
// The update cycle

TEST_F(HtlcLog, AnHtlcEntersTheReceiversCommitmentFirstInBothDirections) {
  // Ours: the remote commitment first.
  const UpdateAddHtlc ours = send(1000);
  // Asks about HTLC 0 of the given proposer in either side's commitment.
  const auto in = [&](HTLCOwner ctx, std::int64_t ctn, HTLCOwner proposer) {
    return hm->is_htlc_active_at_ctn(ctx, ctn, proposer, 0);
  };
  // An update counts in the commitment after the latest from the moment it is added, so number 1
  // has the HTLC before anything is signed.
  EXPECT_TRUE(in(REMOTE, 1, LOCAL));
  EXPECT_FALSE(in(REMOTE, 0, LOCAL));
  EXPECT_FALSE(in(LOCAL, 1, LOCAL));
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_next_ctx(REMOTE)), json::parse("[[1,0]]"));  // received by the remote
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_latest_ctx(REMOTE)), json::array());
  hm->send_ctx();
  // Signing makes 1 the remote's latest commitment while 0 remains its oldest unrevoked one, so
  // the two queries differ until the revocation arrives.
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_latest_ctx(REMOTE)), json::parse("[[1,0]]"));
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_oldest_unrevoked_ctx(REMOTE)), json::array());
  // Our own commitment must wait: our add becomes due there only after the remote has revoked the
  // commitment without it.
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_next_ctx(LOCAL)), json::array());
  hm->recv_rev();
  EXPECT_EQ(hm->ctn_oldest_unrevoked(REMOTE), 1);
  EXPECT_TRUE(in(REMOTE, 1, LOCAL));
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_oldest_unrevoked_ctx(REMOTE)), json::parse("[[1,0]]"));
  EXPECT_FALSE(in(LOCAL, 0, LOCAL));
  EXPECT_TRUE(in(LOCAL, 1, LOCAL));  // in our next one, not yet signed
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_latest_ctx(LOCAL)), json::array());
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_next_ctx(LOCAL)), json::parse("[[-1,0]]"));
  hm->recv_ctx();
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_latest_ctx(LOCAL)), json::parse("[[-1,0]]"));
  hm->send_rev();
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_oldest_unrevoked_ctx(LOCAL)), json::parse("[[-1,0]]"));
  // The same HTLC is found from both ends: sent as seen by us, received as seen by the remote.
  EXPECT_EQ(hm->htlcs_by_direction(LOCAL, SENT).at(0), ours);
  EXPECT_EQ(hm->htlcs_by_direction(REMOTE, RECEIVED).at(0), ours);
  EXPECT_TRUE(hm->htlcs_by_direction(LOCAL, RECEIVED).empty());

  // Theirs: our commitment first.
  const UpdateAddHtlc theirs = recv(2000);
  // Our latest commitment is now 1, so the new HTLC is due in 2 and absent from 1. The remote's
  // own commitment 2 lacks it until we revoke.
  EXPECT_TRUE(hm->is_htlc_active_at_ctn(LOCAL, 2, REMOTE, 0));
  EXPECT_FALSE(hm->is_htlc_active_at_ctn(REMOTE, 2, REMOTE, 0));
  EXPECT_FALSE(hm->is_htlc_active_at_ctn(LOCAL, 1, REMOTE, 0));
  hm->recv_ctx();
  // Both HTLCs have id 0, as ids are counted separately for each proposer. A record is identified
  // by proposer and id together, and sent ones are listed first.
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_latest_ctx(LOCAL)), json::parse("[[-1,0],[1,0]]"));
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_next_ctx(REMOTE)), json::parse("[[1,0]]"));
  hm->send_rev();
  // Seen from the remote: its own HTLC is sent, ours received.
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_next_ctx(REMOTE)), json::parse("[[-1,0],[1,0]]"));
  EXPECT_TRUE(hm->is_htlc_active_at_ctn(REMOTE, 2, REMOTE, 0));
  we_sign();
  for (HTLCOwner s : {LOCAL, REMOTE}) EXPECT_EQ(hm->ctn_oldest_unrevoked(s), 2);
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_oldest_unrevoked_ctx(LOCAL)), json::parse("[[-1,0],[1,0]]"));
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_oldest_unrevoked_ctx(REMOTE)), json::parse("[[-1,0],[1,0]]"));
  EXPECT_EQ(hm->get_htlc_by_id(REMOTE, 0), theirs);
  EXPECT_EQ(hm->get_htlc_by_id(LOCAL, 0), ours);
  // An id that was not added raises KeyError, unlike the activity query, which answers false.
  EXPECT_THROW(hm->get_htlc_by_id(REMOTE, 1), KeyError);
  // Old commitments answer as they were.
  EXPECT_EQ(pairs_of(hm->htlcs(LOCAL, 0)), json::array());
  EXPECT_EQ(pairs_of(hm->htlcs(LOCAL, 1)), json::parse("[[-1,0]]"));
  EXPECT_EQ(hm->all_htlcs_ever().size(), 2u);

  // The stored form of the records.
  const auto local_log = log->get_dict("1");
  EXPECT_EQ(local_log->get_dict("adds")->get("0").to_json(), ours.to_tuple());
  // A locked_in record maps the owner of a commitment to the first number that includes the HTLC.
  // Ours went into commitment 1 on both sides, the remote's into 2 on both.
  EXPECT_EQ(local_log->get_dict("locked_in")->get("0").to_json(), json::parse(R"({"1":1,"-1":1})"));
  EXPECT_EQ(log->get_dict("-1")->get_dict("locked_in")->get("0").to_json(), json::parse(R"({"1":2,"-1":2})"));
  EXPECT_EQ(local_log->get("next_htlc_id").as_json(), 1);
}

TEST_F(HtlcLog, SettlesAndFailsMoveTheBalancesAtTheRightCommitmentsAndPruningChangesNoAnswer) {
  // The opening balances. They are handed to each balance query, which applies the settled amounts
  // to them.
  constexpr std::int64_t kLocal = 1000000, kRemote = 500000;
  send(1000);  // 0: the remote will fulfil it
  send(3000);  // 1: the remote will fail it
  recv(300);   // 0: we will fulfil it
  round();     // both at 1
  ASSERT_EQ(pairs_of(hm->get_htlcs_in_oldest_unrevoked_ctx(LOCAL)), json::parse("[[-1,0],[-1,1],[1,0]]"));

  hm->recv_settle(0);
  hm->recv_fail(1);
  EXPECT_TRUE(hm->was_htlc_preimage_released(0, LOCAL));
  EXPECT_FALSE(hm->was_htlc_preimage_released(1, LOCAL));
  EXPECT_TRUE(hm->was_htlc_failed(1, LOCAL));
  // Settling moves 1000 msat to the remote, from our next commitment on. The failed 3000 stays
  // with us, so it appears in neither balance.
  EXPECT_EQ(hm->get_balance_msat(LOCAL, LOCAL, 2, kLocal), kLocal - 1000);
  EXPECT_EQ(hm->get_balance_msat(REMOTE, LOCAL, 2, kRemote), kRemote + 1000);
  EXPECT_EQ(hm->get_balance_msat(LOCAL, LOCAL, 1, kLocal), kLocal);
  EXPECT_EQ(hm->get_balance_msat(LOCAL, REMOTE, 2, kLocal), kLocal);  // not in theirs yet
  they_sign();  // local 2
  // Their HTLC 0 is in our commitment 1 but due in the remote's only at 2, which is not signed
  // yet. The settle takes effect in that same 2, so the balance there gains 300 without the HTLC
  // ever being pending in a signed remote commitment.
  hm->send_settle(0);
  EXPECT_TRUE(hm->was_htlc_preimage_released(0, REMOTE));  // the moment we send it
  we_sign();    // remote 2
  // These numbers are the remote's. The fulfil and the failure entered our commitment 2 first and
  // became due in the remote's 2 when we revoked.
  EXPECT_EQ(ids_of(hm->sent_in_ctn(2)), std::vector<std::int64_t>{0});
  EXPECT_EQ(ids_of(hm->failed_in_ctn(2)), std::vector<std::int64_t>{1});
  EXPECT_EQ(hm->get_balance_msat(LOCAL, REMOTE, 2, kLocal), kLocal - 1000 + 300);
  they_sign();  // local 3: our fulfil reaches our commitment
  EXPECT_EQ(ids_of(hm->received_in_ctn(3)), std::vector<std::int64_t>{0});
  // 1000000 - 1000 + 300 = 999300: our commitment 3 is the first of ours to hold both settles.
  EXPECT_EQ(hm->get_balance_msat(LOCAL, LOCAL, 3, kLocal), kLocal - 1000 + 300);
  const json before_pruning = snapshot(*hm);

  // Three more rounds revoke the commitments in which these HTLCs were pending, so they can leave
  // the active sets. The answers must then come from the stored records.
  for (int i = 0; i < 3; ++i) round();
  ASSERT_EQ(hm->ctn_oldest_unrevoked(LOCAL), 6);
  // Nothing is pending any more; every balance, current, future and old,
  // is as before.
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_next_ctx(LOCAL)), json::array());
  for (HTLCOwner ctx : {LOCAL, REMOTE}) {
    // Runs past the next commitment on both sides, where the balance must stay that of the last
    // settle.
    for (std::int64_t c = 3; c <= 8; ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(hm->get_balance_msat(LOCAL, ctx, c, kLocal), kLocal - 700);
      EXPECT_EQ(hm->get_balance_msat(REMOTE, ctx, c, kRemote), kRemote + 700);
    }
    EXPECT_EQ(hm->get_balance_msat(LOCAL, ctx, 1, kLocal), kLocal);
    EXPECT_EQ(hm->get_balance_msat(LOCAL, ctx, std::nullopt, kLocal), kLocal - 700);
  }
  // Commitment 2 lies between the two settles: the 1000 has gone, while the 300 arrives only at 3.
  EXPECT_EQ(hm->get_balance_msat(LOCAL, LOCAL, 2, kLocal), kLocal - 1000);
  // Old commitments still hold the HTLCs.
  EXPECT_EQ(pairs_of(hm->htlcs(LOCAL, 1)), json::parse("[[-1,0],[-1,1],[1,0]]"));
  EXPECT_EQ(pairs_of(hm->htlcs(LOCAL, 2)), json::parse("[[1,0]]"));
  // Each removal is found exactly once, at its commitment.
  for (std::int64_t c = -1; c <= 7; ++c) {
    SCOPED_TRACE(c);
    // Received HTLCs go by our number, 3, and sent and failed ones by the remote's, 2. Answering
    // at a second number would count a payment twice.
    EXPECT_EQ(ids_of(hm->received_in_ctn(c)), c == 3 ? std::vector<std::int64_t>{0} : std::vector<std::int64_t>{});
    EXPECT_EQ(ids_of(hm->sent_in_ctn(c)), c == 2 ? std::vector<std::int64_t>{0} : std::vector<std::int64_t>{});
    EXPECT_EQ(ids_of(hm->failed_in_ctn(c)), c == 2 ? std::vector<std::int64_t>{1} : std::vector<std::int64_t>{});
  }
  EXPECT_EQ(pairs_of(hm->all_settled_htlcs_ever(LOCAL)), json::parse("[[-1,0],[1,0]]"));
  // With a number given, only settles in effect by then are listed. Our fulfil reaches our
  // commitment at 3, so 2 shows the sent HTLC alone.
  EXPECT_EQ(pairs_of(hm->all_settled_htlcs_ever(LOCAL, 2)), json::parse("[[-1,0]]"));
  EXPECT_EQ(hm->all_settled_htlcs_ever_by_direction(REMOTE, SENT, 2).size(), 1u);  // theirs, fulfilled by us

  // The answers up to the old latest numbers are the same as before pruning.
  const json after = snapshot(*hm);
  for (const char* side : {"local", "remote"}) {
    const auto& old_rows = before_pruning[side]["per_ctn"];
    // The older snapshot ends at what was then the next commitment, 4 for us and 3 for the remote.
    // The newer one has further rows, so the loop runs over the older list.
    for (std::size_t i = 0; i < old_rows.size(); ++i) {
      SCOPED_TRACE(std::string(side) + " " + std::to_string(i));
      json a = old_rows[i], b = after[side]["per_ctn"][i];
      EXPECT_EQ(a, b);
    }
  }
}

TEST_F(HtlcLog, ReceivedInCtnFindsAnHtlcOnceOnlyAtTheCommitmentItsSettleEntersOurs) {
  std::vector<std::int64_t> settled_at;
  // Each pass takes two of our commitments, one for the add and one for the settle, so the settles
  // fall at 2, 4, 6 and 8.
  for (int i = 0; i < 4; ++i) {
    recv(100 + i);
    round();
    // The ids start at 0 and rise by one per pass, so i is also the id of the HTLC just received.
    hm->send_settle(i);
    we_sign();
    hm->recv_ctx();
    // Read after the signature, which moves our latest number to the commitment that takes in the
    // settle.
    settled_at.push_back(hm->ctn_latest(LOCAL));
    hm->send_rev();
  }
  for (int i = 0; i < 3; ++i) round();
  for (std::int64_t c = -1; c <= hm->ctn_latest(LOCAL) + 1; ++c) {
    SCOPED_TRACE(c);
    std::vector<std::int64_t> expected;
    // i serves as both the pass and the HTLC id, so the expected list has at most one entry per
    // commitment.
    for (std::size_t i = 0; i < settled_at.size(); ++i)
      if (settled_at[i] == c) expected.push_back(static_cast<std::int64_t>(i));
    EXPECT_EQ(ids_of(hm->received_in_ctn(c)), expected);
  }
}

// ---------------------------------------------------------------------------
// Fee rates

TEST_F(HtlcLog, AFeeUpdateReplacesTheLastOneUntilItIsInACommitment) {
  const auto fees = [&](const char* side) { return log->get_dict(side)->get_dict("fee_updates")->to_json(); };
  hm->send_update_fee(300);
  hm->send_update_fee(400);  // replaces 300
  // The 300 was in no signed commitment, so 400 took over its index 1. The entry is due in the
  // remote's commitment 1, and ctn_local stays null until the remote has revoked.
  EXPECT_EQ(fees("1"), json::parse(R"({"0":{"rate":253,"ctn_local":0,"ctn_remote":0},
                                     "1":{"rate":400,"ctn_local":null,"ctn_remote":1}})"));
  EXPECT_EQ(hm->get_feerate_in_next_ctx(REMOTE), 400);
  EXPECT_EQ(hm->get_feerate_in_latest_ctx(REMOTE), 253);
  EXPECT_EQ(hm->get_feerate_in_next_ctx(LOCAL), 253);
  hm->send_ctx();  // now in the remote's latest commitment: the next one is appended
  hm->send_update_fee(500);
  EXPECT_EQ(fees("1").size(), 3u);
  // Index 1 is now part of a signed commitment and must be kept, so 500 gets its own entry, due in
  // the remote's commitment 2.
  EXPECT_EQ(fees("1")["2"], json::parse(R"({"rate":500,"ctn_local":null,"ctn_remote":2})"));
  hm->recv_rev();
  // The revocation covers the remote commitment with 400, so that rate becomes due in our next
  // one, 1. Entry 2 belongs to a commitment we have not signed, and stays null.
  EXPECT_EQ(fees("1")["1"]["ctn_local"], 1);
  EXPECT_EQ(fees("1")["2"]["ctn_local"], nullptr);  // not yet acknowledged
  EXPECT_EQ(hm->get_feerate(REMOTE, 1), 400);
  EXPECT_EQ(hm->get_feerate(LOCAL, 1), 400);
  EXPECT_EQ(hm->get_feerate(LOCAL, 0), 253);
  // There is no entry for a number before the opening, so the initial rate is the answer there.
  EXPECT_EQ(hm->get_feerate(LOCAL, -1), 253);
  EXPECT_EQ(hm->get_feerate(REMOTE, -1), 253);
  hm->send_ctx();
  hm->recv_rev();
  // The remote has not signed for us so far, so 400 and 500 are both due in our commitment 1. The
  // later entry decides, and our commitment goes from 253 straight to 500.
  EXPECT_EQ(hm->get_feerate(LOCAL, 2), 500);
  EXPECT_EQ(hm->get_feerate_in_oldest_unrevoked_ctx(LOCAL), 253);
  they_sign();
  EXPECT_EQ(hm->get_feerate_in_oldest_unrevoked_ctx(LOCAL), 500);
  // Updates are stored with the side that proposed them, so the remote's table still has just its
  // first entry.
  EXPECT_EQ(fees("-1").size(), 1u);
}

TEST_F(HtlcLog, FeeRatesOfManyRemoteUpdatesAreFoundInNumericIndexOrder) {
  // Twelve updates take the indices into two digits, where text order and numeric order part.
  constexpr int kUpdates = 12;
  for (int i = 0; i < kUpdates; ++i) {
    hm->recv_update_fee(1000 + i);
    // The remote signs first because the update is its own: it enters our commitment, and after
    // our revocation the remote's. Update i therefore takes effect at number i + 1 on both sides.
    they_sign();
    we_sign();
  }
  // Commitment 3 has the third update, 1000 + 3 - 1 = 1002. Numbers above 12 keep the last rate,
  // 1011, and those up to 0 have the initial one.
  const auto expected = [](std::int64_t c) { return c <= 0 ? kInitialFee : 1000 + std::min<std::int64_t>(c, kUpdates) - 1; };
  const auto check = [&](const HTLCManager& m) {
    for (HTLCOwner s : {LOCAL, REMOTE}) {
      for (std::int64_t c = -1; c <= kUpdates + 2; ++c) {
        SCOPED_TRACE(std::to_string(static_cast<int>(s)) + " at " + std::to_string(c));
        EXPECT_EQ(m.get_feerate(s, c), expected(c));
      }
    }
  };
  check(*hm);
  // Stored with the indices in text order ("10" before "2"): the same rates.
  json stored = log->to_json();
  const json fees = stored["-1"]["fee_updates"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : fees.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // Confirms that the sorted keys run "0", "1", "10"; otherwise the stored form below would not
  // test the order at all.
  ASSERT_EQ(keys[2], "10");
  json shuffled = json::object();
  for (const auto& k : keys) shuffled[k] = fees[k];
  stored["-1"]["fee_updates"] = shuffled;
  HTLCManager reopened(StoredDict::create(stored));
  check(reopened);
  // A new update after reopening goes to the next numeric index.
  reopened.recv_update_fee(7);
  // The thirteen entries end at index 12, so the new one must be 13. Counting on from the last key
  // in text order, "9", would overwrite entry "10".
  EXPECT_EQ(reopened.get_feerate(LOCAL, kUpdates + 1), 7);
  EXPECT_EQ(reopened.get_feerate(LOCAL, kUpdates), 1000 + kUpdates - 1);

  // Both sides with several updates is a programming error.
  hm->send_update_fee(5);
  // This is hm and not the reopened manager: it now has two entries on our side and thirteen on
  // the remote's, so neither table can be taken as the one that sets the rate.
  EXPECT_THROW(hm->get_feerate(LOCAL, 0), std::logic_error);
}

// ---------------------------------------------------------------------------
// Reconnection and replay

TEST_F(HtlcLog, DiscardingUnsignedRemoteUpdatesDropsWhatWeNeverSigned) {
  for (int i = 0; i < 3; ++i) recv(100 * (i + 1));
  send(5000);
  // After this round the first three remote HTLCs are in our signed commitment 1. What the remote
  // adds below is due in 2, for which no signature has come.
  round();
  recv(400);  // 3
  recv(500);  // 4
  hm->recv_settle(0);
  hm->recv_update_fee(999);
  // The switch's entries: of a signed add, and of two unsigned ones.
  for (std::int64_t id : {2, 3, 4}) hm->add_unfulfilled_htlc(id, UnfulfilledHtlc{1, 1, "0002aa", std::nullopt});
  const std::vector<std::int64_t> kept_ids = {0, 1, 2};
  hm->discard_unsigned_remote_updates();
  // The dropped adds leave the switch: the remote may never send them again.
  EXPECT_EQ(log->get_dict("unfulfilled_htlcs")->keys(), (std::vector<std::string>{"2"}));
  // The next id falls back with the dropped adds. Otherwise the remote's repeated HTLC 3 would be
  // refused as out of order.
  EXPECT_EQ(hm->get_next_htlc_id(REMOTE), 3);
  const auto remote = log->get_dict("-1");
  EXPECT_EQ(remote->get_dict("adds")->keys(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(remote->get_dict("locked_in")->keys(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(remote->get("next_htlc_id").as_json(), 3);
  // The dropped settle was for an HTLC of ours, so its record lay in our sub-log although the
  // remote had sent it.
  EXPECT_TRUE(log->get_dict("1")->get_dict("settles")->empty());
  EXPECT_EQ(remote->get_dict("fee_updates")->keys(), (std::vector<std::string>{"0"}));
  // A dropped settle also takes back the released mark, so the HTLC counts as open again.
  EXPECT_FALSE(hm->was_htlc_preimage_released(0, LOCAL));
  EXPECT_EQ(pairs_of(hm->get_htlcs_in_next_ctx(LOCAL)), json::parse("[[-1,0],[1,0],[1,1],[1,2]]"));
  EXPECT_EQ(hm->get_feerate_in_next_ctx(LOCAL), kInitialFee);
  EXPECT_EQ(hm->all_htlcs_ever().size(), 4u);
  EXPECT_THROW(hm->get_htlc_by_id(REMOTE, 3), KeyError);
  // The peer sends them again after the reestablishment.
  recv(400);
  // Accepted again, which shows that nothing of the dropped settle was left to make it look like a
  // second removal.
  hm->recv_settle(0);
  round();
  EXPECT_EQ(hm->get_next_htlc_id(REMOTE), 4);
  // 10000 - 5000: the repeated settle is counted once. The reopened log below must agree, so the
  // discard has reached the stored form too.
  EXPECT_EQ(hm->get_balance_msat(LOCAL, LOCAL, std::nullopt, 10000), 5000);
  reopen();
  EXPECT_EQ(hm->get_balance_msat(LOCAL, LOCAL, std::nullopt, 10000), 5000);
}

TEST_F(HtlcLog, DiscardingWithoutAnySignedRemoteHtlcResetsTheNextIdToZero) {
  recv(100);
  recv(200);
  hm->discard_unsigned_remote_updates();
  // No add is left to count from, so numbering begins again at 0 and the next HTLC received takes
  // that id.
  EXPECT_EQ(hm->get_next_htlc_id(REMOTE), 0);
  EXPECT_TRUE(log->get_dict("-1")->get_dict("adds")->empty());
  EXPECT_TRUE(hm->all_htlcs_ever().empty());
  recv(300);
  EXPECT_EQ(*hm->get_htlc_by_id(REMOTE, 0).htlc_id(), 0);
}

TEST_F(HtlcLog, UnackedUpdatesAreKeyedByTheNewRemoteCommitmentAndDroppedOnItsRevocation) {
  const Bytes add1 = {0x00, 0x80, 0x01}, add2 = {0x00, 0x80, 0x02}, sig = {0x00, 0x84};
  send(1000);
  // An update is filed under the remote commitment that will take it in, the latest plus one, here
  // 1.
  hm->store_local_update_raw_msg(add1, false);
  send(2000);
  hm->store_local_update_raw_msg(add2, false);
  hm->send_ctx();
  // The flag marks the signature itself. By now the latest remote commitment is already 1, so the
  // signature is filed under the latest number and joins the updates it covers.
  hm->store_local_update_raw_msg(sig, true);
  using Unacked = std::map<std::int64_t, std::vector<Bytes>>;
  // The order of the messages matters, as a replay must send the updates before their signature.
  EXPECT_EQ(hm->get_unacked_local_updates(), (Unacked{{1, {add1, add2, sig}}}));
  EXPECT_EQ(log->get_dict("unacked_local_updates2")->get("1").to_json(), json::parse(R"(["008001","008002","0084"])"));
  // Reopened, the messages are still there.
  EXPECT_EQ(HTLCManager(StoredDict::create(log->to_json())).get_unacked_local_updates(),
            (Unacked{{1, {add1, add2, sig}}}));
  hm->recv_rev();
  EXPECT_TRUE(hm->get_unacked_local_updates().empty());
  // A later update waits for the commitment after.
  hm->store_local_update_raw_msg(add1, false);
  // The remote's latest commitment is 1, so a new update is filed under 2.
  EXPECT_EQ(hm->get_unacked_local_updates(), (Unacked{{2, {add1}}}));
  hm->send_ctx();
  hm->recv_rev();
  EXPECT_TRUE(hm->get_unacked_local_updates().empty());
}

// ---------------------------------------------------------------------------
// Helper tables

TEST_F(HtlcLog, UnfulfilledHtlcsAndFailureReasonsKeepTheirStoredForms) {
  const ShortChannelID scid = ShortChannelID::from_components(700000, 12, 1);
  hm->add_unfulfilled_htlc(3, UnfulfilledHtlc{4, 5, "0002aa", std::nullopt});
  hm->add_unfulfilled_htlc(1, UnfulfilledHtlc{2, 2, "0002bb", std::nullopt});
  const auto table = log->get_dict("unfulfilled_htlcs");
  // Missing forwarding details are stored as false, and the entries stay in the order they were
  // added, 3 before 1.
  EXPECT_EQ(table->to_json(), json::parse(R"({"3":[4,5,"0002aa",false],"1":[2,2,"0002bb",false]})"));
  hm->set_unfulfilled_htlc_forwarding_info(3, scid, 9);
  // The channel id is stored as hex: 700000 is 0aae60, transaction 12 is 00000c and output 1 is
  // 0001. The first three values of the entry do not change.
  EXPECT_EQ(table->get("3").to_json(), json::parse(R"([4,5,"0002aa",["0aae6000000c0001",9]])"));
  auto entries = HTLCManager(StoredDict::create(log->to_json())).get_unfulfilled_htlcs();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at(3).forwarding_info, std::make_optional(std::make_pair(scid, std::int64_t{9})));
  EXPECT_EQ(entries.at(3).onion_packet_hex, "0002aa");
  EXPECT_EQ(entries.at(1).forwarding_info, std::nullopt);
  EXPECT_EQ(entries.at(1).local_ctn, 2);
  // Forwarding details can be set only on an entry that exists. Removing an absent one, as the
  // second removal below does, is not an error.
  EXPECT_THROW(hm->set_unfulfilled_htlc_forwarding_info(8, scid, 1), KeyError);
  hm->remove_unfulfilled_htlc(1);
  hm->remove_unfulfilled_htlc(1);
  EXPECT_EQ(table->keys(), std::vector<std::string>{"3"});

  const json reason = json::parse(R"(["00ff", null])");
  hm->set_fail_htlc_reason(6, reason);
  EXPECT_EQ(log->get_dict("fail_htlc_reasons")->get("6").to_json(), reason);
  EXPECT_EQ(hm->get_fail_htlc_reason(6), reason);
  EXPECT_EQ(hm->pop_fail_htlc_reason(6), reason);
  // The first pop took the entry out, so the second finds nothing and returns nullopt without
  // raising.
  EXPECT_EQ(hm->pop_fail_htlc_reason(6), std::nullopt);
  EXPECT_EQ(hm->get_fail_htlc_reason(6), std::nullopt);
}

// ---------------------------------------------------------------------------
// Reopening

// A channel history with every kind of record, some pruned and some
// pending, with fee updates of the remote.
void play_history(HTLCManager& hm, const std::function<void()>& round) {
  // Ids continue from what the manager already has. The given round must drive this same manager,
  // or its commitments will not advance.
  std::int64_t next_local = hm.get_next_htlc_id(LOCAL), next_remote = hm.get_next_htlc_id(REMOTE);
  for (int i = 0; i < 3; ++i) {
    hm.send_htlc(make_htlc(next_local++, 1000 + i));
    const UpdateAddHtlc r = make_htlc(next_remote++, 700 + i);
    hm.recv_htlc(r);
    // Completes the adds on our side: both HTLCs are in our commitment and due in the remote's, so
    // both can be removed next.
    round();
    hm.recv_settle(*r.htlc_id());  // our HTLC of the same id
    hm.send_fail(*r.htlc_id());
    // This update is signed in the round that follows, so the next pass appends an entry and does
    // not replace this one. The remote's table ends with entries "0" to "3".
    hm.recv_update_fee(300 + i);
    round();
  }
  // The last HTLC is signed but not revoked, so the log is saved with a revocation outstanding, a
  // state that a reopened manager has to pick up.
  hm.send_htlc(make_htlc(next_local++, 42));
  hm.send_ctx();
}

TEST_F(HtlcLog, AReopenedLogAnswersAsTheOneItWasSavedFrom) {
  play_history(*hm, [this] { round(); });
  const json answers = snapshot(*hm);
  // Goes through JSON, so the two managers share no records and can be driven apart.
  HTLCManager reopened(StoredDict::create(log->to_json()));
  EXPECT_EQ(snapshot(reopened), answers);

  // Both go on the same way.
  for (HTLCManager* m : {hm.get(), &reopened}) {
    // Completes the signature left open by the history. This makes our HTLC 3 due in our
    // commitment, without which the settle below would be refused.
    m->recv_rev();
    m->recv_ctx();
    m->send_rev();
    m->recv_settle(3);
  }
  EXPECT_EQ(snapshot(reopened), snapshot(*hm));
  // Equal answers could still hide different records, so the stored forms are compared too.
  EXPECT_EQ(reopened.log()->to_json(), log->to_json());
}

TEST_F(HtlcLog, ALogInAWalletFileHoldsTypedRecordsAndReloadsTheSame) {
  // Must come before the wallet database is opened below: the converters turn the stored values
  // into the typed records asked for there.
  register_lnutil_stored_converters();
  ASSERT_TRUE(has_stored_value_converter("adds"));
  play_history(*hm, [this] { round(); });
  json doc = json::object();
  doc["seed_version"] = 33;
  doc["wallet_type"] = "standard";
  doc["channels"] = json{{"ab", json{{"log", log->to_json()}}}};

  WalletDB db(json_encode(doc), false);
  const auto stored_log = db.get_dict("channels")->get_dict("ab")->get_dict("log");
  ASSERT_TRUE(stored_log);
  EXPECT_TRUE(stored_log->get_dict("1")->get_dict("adds")->get_as<StoredUpdateAddHtlc>("0"));
  EXPECT_TRUE(stored_log->get_dict("-1")->get_dict("fee_updates")->get_as<FeeUpdate>("2"));
  // The manager works directly on the database's own dictionary, so its updates change the wallet
  // without a separate copying step.
  HTLCManager in_db(stored_log);
  EXPECT_EQ(snapshot(in_db), snapshot(*hm));

  // Changes go into the file; reloaded, the log answers the same.
  db.set_modified(false);
  // The modified flag was cleared just before, so finding it set afterwards shows that the updates
  // of in_db reached the database. hm takes the same steps.
  for (HTLCManager* m : {hm.get(), &in_db}) {
    m->recv_rev();
    // The remote's three earlier HTLCs had ids 0 to 2, so this one is 3, the record looked up by
    // type after the reload.
    m->recv_htlc(make_htlc(m->get_next_htlc_id(REMOTE), 77));
    m->recv_update_fee(450);
    m->recv_ctx();
    m->send_rev();
  }
  EXPECT_TRUE(db.modified());
  WalletDB reloaded(db.dump(), false);
  HTLCManager from_file(reloaded.get_dict("channels")->get_dict("ab")->get_dict("log"));
  EXPECT_EQ(snapshot(from_file), snapshot(in_db));
  EXPECT_TRUE(from_file.log()->get_dict("-1")->get_dict("adds")->get_as<StoredUpdateAddHtlc>("3"));
  // The text written by the database must hold the same log as the manager; normalising brings the
  // manager's JSON into a form comparable with decoded text.
  EXPECT_EQ(json_decode(db.dump())["channels"]["ab"]["log"], json_normalize(in_db.log()->to_json()));
}

}  // namespace
}  // namespace vantorel::ln
