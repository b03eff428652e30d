#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/daemon.h"
#include "app/daemon_rpc.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"

namespace vantorel {
namespace {

using test_support::WalletTestConfig;

class DaemonWallets : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (env_.dir().path() / name).string(); }
  // A wallet file on disk, closed again.
  std::string make_wallet_file(const std::string& name, const std::optional<std::string>& password) {
    const std::string p = path(name);
    auto created = create_new_wallet(p, env_.config(), std::nullopt, password, /*encrypt_file=*/true);
    created.wallet->stop();
    return p;
  }

  WalletTestConfig env_;
  Daemon daemon_{env_.config(), std::nullopt, /*listen_jsonrpc=*/false};
};

TEST_F(DaemonWallets, MissingFileAndEncryptedWithoutPasswordGiveNone) {
  EXPECT_EQ(daemon_.load_wallet(path("absent"), std::nullopt), nullptr);
  const std::string p = make_wallet_file("locked", std::string("secret"));
  EXPECT_EQ(daemon_.load_wallet(p, std::nullopt), nullptr);
  EXPECT_THROW(daemon_.load_wallet(p, std::string("wrong")), InvalidPassword);
  EXPECT_TRUE(daemon_.get_wallets().empty());
  EXPECT_NE(daemon_.load_wallet(p, std::string("secret")), nullptr);
}

TEST_F(DaemonWallets, AnOpenWalletIsReturnedWithoutCheckingThePasswordAgain) {
  const std::string p = make_wallet_file("w1", std::string("secret"));
  auto first = daemon_.load_wallet(p, std::string("secret"));
  ASSERT_NE(first, nullptr);
  // The same file through another spelling of its path.
  const std::string other = (env_.dir().path() / "." / "w1").string();
  EXPECT_EQ(daemon_.load_wallet(other, std::string("not checked")), first);
  EXPECT_EQ(daemon_.get_wallet(other), first);
  ASSERT_EQ(daemon_.get_wallets().size(), 1u);
  EXPECT_EQ(daemon_.get_wallets().begin()->first, standardize_path(p));
}

TEST_F(DaemonWallets, StopAndDeleteWallets) {
  const std::string p = make_wallet_file("w2", std::nullopt);
  ASSERT_NE(daemon_.load_wallet(p, std::nullopt), nullptr);
  EXPECT_TRUE(daemon_.stop_wallet(p));
  EXPECT_FALSE(daemon_.stop_wallet(p));
  EXPECT_EQ(daemon_.get_wallet(p), nullptr);

  ASSERT_NE(daemon_.load_wallet(p, std::nullopt), nullptr);
  EXPECT_TRUE(daemon_.delete_wallet(p));
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_TRUE(daemon_.get_wallets().empty());
  EXPECT_FALSE(daemon_.delete_wallet(p));
}

TEST_F(DaemonWallets, AWalletOpenedElsewhereIsRecordedUnderItsPath) {
  const std::string p = make_wallet_file("w3", std::nullopt);
  WalletStorage probe(p);
  ASSERT_TRUE(probe.file_exists());
  auto db = std::make_shared<WalletDB>(probe.take_text(), false);
  auto wallet = Wallet(db, std::make_shared<WalletStorage>(p), env_.config());
  daemon_.add_wallet(wallet);
  EXPECT_EQ(daemon_.get_wallet(p), wallet);
  daemon_.stop_all_wallets();
  EXPECT_TRUE(daemon_.get_wallets().empty());
}

// setconfig of a credential through the daemon changes what the running
// server accepts, as text even when the value was decoded as a number.
TEST(DaemonCredentials, ChangesReachTheLiveServer) {
  WalletTestConfig env;
  Daemon daemon(env.config(), std::nullopt, /*listen_jsonrpc=*/false);
  daemon.on_rpc_credential_changed("rpcpassword", json(123));  // no server yet: nothing happens
  auto server = std::make_shared<CommandsServer>(env.config(), -1, &daemon);
  daemon.set_commands_server(server);
  const std::string user = server->credentials().first;
  daemon.on_rpc_credential_changed("rpcpassword", json(123));
  EXPECT_EQ(server->credentials(), std::make_pair(user, std::string("123")));
  daemon.on_rpc_credential_changed("rpcuser", json("alice"));
  EXPECT_EQ(server->credentials(), std::make_pair(std::string("alice"), std::string("123")));
  daemon.on_rpc_credential_changed("rpcport", json(1));
  EXPECT_EQ(server->credentials(), std::make_pair(std::string("alice"), std::string("123")));
}

TEST(DaemonRunning, StopClearsTheFlag) {
  WalletTestConfig env;
  Daemon daemon(env.config(), std::nullopt, /*listen_jsonrpc=*/false);
  EXPECT_FALSE(daemon.is_running());
  daemon.set_running(true);
  EXPECT_TRUE(daemon.is_running());
  daemon.stop();
  EXPECT_FALSE(daemon.is_running());
}

}  // namespace
}  // namespace vantorel
