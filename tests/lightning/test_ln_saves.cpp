// Channel saves through the wallet file's journal, over a channel with a
// long settled history: each save appends what the exchange changed, and a
// node killed after any message opens from its file and journal with the
// state it had saved.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lightning/lnchannel.h"
#include "lightning/lnutil.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/support/test_util.h"
#include "wallet/storage.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {
namespace {

using namespace testing;
using test_support::LogCapture;
using test_support::TempDir;
namespace fs = std::filesystem;

constexpr std::int64_t kHistory = 5000;

// One side: its database, bound to a wallet file.
struct Side {
  std::string path;
  std::shared_ptr<WalletStorage> storage;
  std::unique_ptr<WalletDB> db = std::make_unique<WalletDB>("", false);
  std::string saved;  // the database's text at its last save
  std::size_t largest_record = 0;

  void save() {
    const std::size_t before = storage->journal_size();
    db->write(*storage);
    if (storage->journal_size() > before) largest_record = std::max(largest_record, storage->journal_size() - before);
    saved = db->dump();
  }
};

// Opens a wallet file as the loaders do (text and journal) and checks it
// holds the saved state, with a channel that can be built from it.
void expect_reopens_to_saved(const Side& side, const Channel& live) {
  WalletStorage storage(side.path);
  WalletDB db(storage.take_text(), storage.take_journal(), false);
  EXPECT_FALSE(storage.journal_warning().has_value());
  ASSERT_EQ(db.dump(), side.saved);
  ReopenedChannel reopened = reopen_from_db(db, live);
  EXPECT_NE(reopened.chan, nullptr);
}

TEST(LnSaves, KilledAfterEveryMessageOfAPaymentOverALongHistoryReopensAsSaved) {
  LogCapture quiet;
  TempDir dir;
  Side alice, bob;
  alice.path = (dir / "alice").string();
  bob.path = (dir / "bob").string();
  alice.storage = std::make_shared<WalletStorage>(alice.path);
  bob.storage = std::make_shared<WalletStorage>(bob.path);

  ChannelPairOptions options;
  options.settled_history = kHistory;
  ChannelPair p = make_channel_pair(options, alice.db.get(), bob.db.get());
  // The first save writes each file whole.
  alice.save();
  bob.save();
  const std::string alice_file = [&] {
    std::ifstream in(alice.path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_GT(alice_file.size(), 1'000'000u) << "the history should make a large file";
  ASSERT_FALSE(fs::exists(alice.path + ".journal"));

  // One payment, alice to bob, with the saves of the peers: before sending
  // commitment_signed and revoke_and_ack, and after receiving
  // revoke_and_ack.  After every message both files are checked as a
  // kill at that moment would leave them.
  struct Step {
    const char* message;
    std::function<void()> run;
  };
  std::int64_t htlc_id = -1;
  auto alice_signs = [&] {
    alice.save();
    send_commitment(*p.alice, *p.bob);
  };
  auto bob_signs = [&] {
    bob.save();
    send_commitment(*p.bob, *p.alice);
  };
  auto alice_revokes = [&] {
    alice.save();
    send_revocation(*p.alice, *p.bob);
    bob.save();
  };
  auto bob_revokes = [&] {
    bob.save();
    send_revocation(*p.bob, *p.alice);
    alice.save();
  };
  const std::vector<Step> steps = {
      {"update_add_htlc", [&] { htlc_id = send_htlc(*p.alice, *p.bob, make_htlc(1'000'000, kHistory + 1)).htlc_id().value(); }},
      {"commitment_signed (alice)", alice_signs},
      {"revoke_and_ack (bob)", bob_revokes},
      {"commitment_signed (bob)", bob_signs},
      {"revoke_and_ack (alice)", alice_revokes},
      {"update_fulfill_htlc", [&] { settle(*p.bob, *p.alice, htlc_id, kHistory + 1); }},
      {"commitment_signed (bob) after the fulfil", bob_signs},
      {"revoke_and_ack (alice) after the fulfil", alice_revokes},
      {"commitment_signed (alice) after the fulfil", alice_signs},
      {"revoke_and_ack (bob) after the fulfil", bob_revokes},
  };
  const std::int64_t bob_before = p.bob->balance(LOCAL);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message);
    step.run();
    expect_reopens_to_saved(alice, *p.alice);
    expect_reopens_to_saved(bob, *p.bob);
  }
  // Every save after the first was an append of what changed: the file is
  // as the first save wrote it, and no record is more than a small part of
  // the file.
  {
    std::ifstream in(alice.path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), alice_file);
  }
  EXPECT_TRUE(fs::exists(alice.path + ".journal"));
  EXPECT_TRUE(fs::exists(bob.path + ".journal"));
  EXPECT_GT(alice.largest_record, 0u);
  EXPECT_LT(alice.largest_record * 50, alice_file.size());
  EXPECT_LT(bob.largest_record * 50, alice_file.size());
  EXPECT_EQ(p.alice->balance(REMOTE), p.bob->balance(LOCAL));
  EXPECT_EQ(p.bob->balance(LOCAL), bob_before + 1'000'000);

  // A clean close folds the journals into the files.
  alice.db->write_folded(*alice.storage);
  bob.db->write_folded(*bob.storage);
  EXPECT_FALSE(fs::exists(alice.path + ".journal"));
  EXPECT_FALSE(fs::exists(bob.path + ".journal"));
  expect_reopens_to_saved(alice, *p.alice);
}

}  // namespace
}  // namespace vantorel::ln
