// The request list's status refresh on the window's 500 ms tick, over a
// wallet with 1,000 on-chain requests (each on its own address), next to
// a full rebuild of the same list.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QWidget>
#include <benchmark/benchmark.h>

#include "core/format.h"
#include "core/simple_config.h"
#include "gui/interfaces/invoices.h"
#include "gui/interfaces/seam_detail.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/payment_lists_owner.h"
#include "gui/qt/request_list.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"

namespace {

using namespace vantorel;

// Times two ways of bringing a request list up to date, both on one shared list. The first call of
// fixture() fills a wallet with requests and builds the seam view, the owner and the list on top
// of it, so none of that falls inside a timed loop. BenchOwner stands where the window would,
// giving the list its wallet and config.
constexpr int REQUESTS = 1000;

QApplication& application() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "bench_qt_requests";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

// Only the wallet, the config and the amount format are real here; edits, copies and deletions do
// nothing, and the tabs and the dialog parent are null.
class BenchOwner : public qt::PaymentListsOwner {
 public:
  BenchOwner(interfaces::Wallet& wallet, SimpleConfig& config) : wallet_(wallet), config_(config) {}
  void set_label(const std::string&, const std::string&) override {}
  void after_label_edited() override {}
  SimpleConfig* config() override { return &config_; }
  void do_copy(const QString&, const QString&) override {}
  interfaces::Wallet& lists_wallet() override { return wallet_; }
  QString format_amount(const Amount& amount, bool whitespaces) const override {
    return QString::fromStdString(config_.format_amount(amount, false, whitespaces));
  }
  bool is_window_visible() const override { return false; }
  QWidget* dialog_parent() override { return nullptr; }
  void delete_invoices(const std::vector<std::string>&) override {}
  void delete_requests(const std::vector<std::string>&) override {}
  qt::SendTabInvoiceOps* send_tab_invoice_ops() override { return nullptr; }
  qt::ReceiveTabOps* receive_tab_ops() override { return nullptr; }

 private:
  // Held by reference, so the wallet view and the config must outlive this owner.
  interfaces::Wallet& wallet_;
  SimpleConfig& config_;
};

// One wallet with its requests, its seam view and a request list over it.
struct Fixture {
  Fixture() {
    // Must come before the list, which is a widget. It also makes the static QApplication complete
    // before the static Fixture, so at exit the Fixture is destroyed first.
    application();
    wallet = test_support::make_standard_wallet(Bytes(32, 7), "p2wpkh", env.config());
    std::vector<std::string> addresses = wallet->get_receiving_addresses();
    // The wallet may start with fewer receiving addresses than requests, so it is extended until
    // index REQUESTS - 1 exists.
    while (addresses.size() < static_cast<std::size_t>(REQUESTS)) {
      wallet->create_new_address(false);
      addresses = wallet->get_receiving_addresses();
    }
    // Amounts run from 10000 to 10999; 334 requests (i = 0, 3, ... 999) get expiry 0 and the other
    // 666 get 86400 seconds.
    for (int i = 0; i < REQUESTS; ++i) {
      const std::string& address = addresses[static_cast<std::size_t>(i)];
      // Every third one without expiry; the rest expire in a day.
      auto request = wallet->make_payment_request(address, 10000 + i, "request " + std::to_string(i),
                                                  i % 3 == 0 ? 0 : 86400);
      wallet->add_payment_request(request);
    }
    view = interfaces::detail::make_wallet(wallet, std::make_shared<interfaces::detail::ThreadRules>());
    owner = std::make_unique<BenchOwner>(*view, env.config());
    list = std::make_unique<qt::RequestList>(*owner);
  }
  // Members are destroyed in reverse order, so the list goes before the owner it uses, and the
  // owner before the view and config it refers to. Keep this order.
  test_support::WalletTestConfig env;
  std::shared_ptr<Standard_Wallet> wallet;
  std::unique_ptr<interfaces::Wallet> view;
  std::unique_ptr<BenchOwner> owner;
  std::unique_ptr<qt::RequestList> list;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RequestListRefreshStatus(benchmark::State& state) {
  Fixture& f = fixture();
  // A list with missing rows would give a flattering time; after SkipWithError the loop below runs
  // no iterations.
  if (f.list->original_model()->rowCount() != REQUESTS) state.SkipWithError("the list lacks rows");
  for (auto _ : state) f.list->refresh_status();
  state.counters["requests"] = REQUESTS;
}
BENCHMARK(BM_RequestListRefreshStatus)->Unit(benchmark::kMillisecond);

void BM_RequestListUpdate(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) f.list->update();
  state.counters["requests"] = REQUESTS;
}
BENCHMARK(BM_RequestListUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
