// A wallet window on litecoind -regtest: the shared node (with 101 blocks at
// least and an empty mempool), a test wallet server in front of it, and a
// new wallet opened in a window of a daemon connected to that server alone.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include "app/daemon.h"
#include "core/simple_config.h"
#include "gui/interfaces/node.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/transaction_dialog.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/network_env.h"
#include "tests/support/wallet_server.h"
#include "wallet/wallet.h"

namespace vantorel::qt::test_regtest {

// Builds a live stack from the bottom up for a test: node and payer, wallet server, configuration,
// wallet file, daemon, front end, window. The settings are written before the daemon is made from
// them, and the wallet file exists before the window opens it. A derived test then drives window_
// and can look at the daemon's own wallet through adb_. TearDown takes the stack down from the
// top, so that no layer outlives the one it was built on.
class RegtestWindowTest : public ::testing::Test {
 protected:
  // The wallet's file name in the test's folder, and its password (none:
  // not encrypted).
  RegtestWindowTest(std::string wallet_name, std::optional<std::string> password)
      : wallet_name_(std::move(wallet_name)), password_(std::move(password)) {}

  void SetUp() override {
    if (!::vantorel::test::WalletServer::available()) GTEST_SKIP() << ::vantorel::test::WalletServer::kMissingMessage;
    node_ = &::vantorel::test::LitecoindNode::shared();
    payer_.emplace(*node_);
    // A block reward can be spent after 100 more blocks, so 101 blocks free the first one. A chain
    // at height 40 grows to 141 here; one at 101 or more is left as it is.
    if (node_->rpc("getblockcount").get<int>() < 101) node_->generate_to_address(101, payer_->miner());
    payer_->clear_mempool();
    server_ = std::make_unique<::vantorel::test::WalletServer>(*node_);
    server_->start();
    env_ = std::make_unique<test_support::NetworkEnv>();
    SimpleConfig& config = *env_->config;
    config.set_key("server", server_->server_string('t'));
    config.set_key("oneserver", true);
    config.set_key("auto_connect", false);
    config.set_key("check_updates", false);
    config.set_key("dont_show_testnet_warning", true);
    path_ = (env_->dir.path() / wallet_name_).string();
    // This wallet object is stopped and dropped at once; the window opens the wallet again from
    // its file.
    create_new_wallet(path_, config, std::nullopt, password_, false).wallet->stop();
    daemon_ = std::make_unique<Daemon>(config, std::nullopt, /*listen_jsonrpc=*/false);
    gui_ = std::make_unique<VantorelGui>(config, interfaces::make_node(*daemon_, nullptr));
    gui_->set_quit_function([] {});
    window_ = gui_->start_new_window(path_, std::nullopt);
    ASSERT_NE(window_, nullptr);
    adb_ = daemon_->get_wallet(path_);
    ASSERT_NE(adb_, nullptr);
  }

  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<BaseTxDialog*>(w)) d->close_for_window();
    if (window_) window_->close();
    QApplication::processEvents();
    gui_.reset();
    QApplication::processEvents();
    adb_.reset();
    // TearDown also runs after a skipped or failed SetUp, so the daemon may never have been made.
    if (daemon_) daemon_->on_stop();
    daemon_.reset();
    env_.reset();
    if (HasFailure() && server_) std::cerr << "--- wallet server output ---\n" << server_->log_tail() << "\n";
  }

  const std::string wallet_name_;
  const std::optional<std::string> password_;
  ::vantorel::test::LitecoindNode* node_ = nullptr;
  std::optional<::vantorel::test::NodePayer> payer_;
  std::unique_ptr<::vantorel::test::WalletServer> server_;
  std::unique_ptr<test_support::NetworkEnv> env_;
  std::string path_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<VantorelGui> gui_;
  // A QPointer turns null when the window is deleted, which makes the check in TearDown sound.
  QPointer<VantorelWindow> window_;
  std::shared_ptr<Abstract_Wallet> adb_;
};

}  // namespace vantorel::qt::test_regtest
