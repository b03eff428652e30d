// Shared pieces of the application and window tests: a configuration in a
// scratch directory, the front end over a fake node, and a driver that
// answers the modal boxes and password prompts a test provokes.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QElapsedTimer>
#include <QTimer>

#include "core/simple_config.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_gui.h"
#include "tests/qt/qt_fakes.h"

namespace vantorel::qt::test {

// When `w` is the password prompt: counts it and answers it with the next
// scripted password (none, or none left, cancels).  False for any other
// widget.
inline bool answer_password_prompt(QWidget* w, std::deque<std::optional<std::string>>& passwords, int& prompts) {
  if (w->objectName() != "password_dialog") return false;
  auto* dialog = qobject_cast<QDialog*>(w);
  if (dialog == nullptr) return false;
  ++prompts;
  std::optional<std::string> answer;
  if (!passwords.empty()) {
    answer = passwords.front();
    passwords.pop_front();
  }
  if (!answer) {
    dialog->reject();
    return true;
  }
  if (auto* edit = w->findChild<QLineEdit*>("password")) edit->setText(QString::fromStdString(*answer));
  dialog->accept();
  return true;
}

// Answers every message box (recording its text) and every password
// prompt (with the next scripted answer; none cancels) while it lives.
class ModalDriver {
 public:
  ModalDriver() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  std::vector<QString> boxes;
  std::deque<std::optional<std::string>> passwords;
  int prompts = 0;

 private:
  void poll() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible()) continue;
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        boxes.push_back(box->text());
        box->done(QMessageBox::Ok);
        return;
      }
      if (answer_password_prompt(w, passwords, prompts)) return;
    }
  }
  QTimer timer_;
};

// Closes every install wizard that shows while it lives, as a user who
// cancels it.
class WizardCloser {
 public:
  WizardCloser() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  int closed = 0;

 private:
  void poll() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->inherits("vantorel::qt::InstallWizard")) {
        w->close();
        ++closed;
      }
    }
  }
  QTimer timer_;
};

// The front end over a fake node with a configuration of its own.
struct GuiFixture {
  GuiFixture() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("vantorel_qt_test_" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    config = std::make_unique<SimpleConfig>(json{{"vantorel_path", dir.string()}});
    config->set_key("check_updates", false, false);
    // The first-run question on how to connect is asked only where a test
    // asks for it.
    config->set_key("auto_connect", true, false);
    auto n = std::make_unique<FakeNode>(*config);
    node = n.get();
    gui = std::make_unique<VantorelGui>(*config, std::move(n));
    gui->set_quit_function([this] { ++quits; });
    gui->set_message_box_function([this](const QString&, const QString& text) { boxes.push_back(text); });
  }
  ~GuiFixture() {
    gui.reset();
    QApplication::processEvents();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A window for a new fake wallet.
  VantorelWindow* open(const std::string& name, const std::function<void(FakeWalletState&)>& setup = {}) {
    auto state = node->add_wallet((dir / name).string());
    if (setup) setup(*state);
    states.push_back(state);
    return gui->start_new_window(state->key, std::nullopt);
  }

  std::filesystem::path dir;
  std::unique_ptr<SimpleConfig> config;
  FakeNode* node = nullptr;
  std::unique_ptr<VantorelGui> gui;
  std::vector<std::shared_ptr<FakeWalletState>> states;
  std::vector<QString> boxes;
  int quits = 0;
};

// Processes events until `done` holds, at most `limit`.
template <typename Pred>
bool process_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The longest GUI-thread stall a test accepts.  Work that blocks the GUI
// thread on the network or a lookup stalls it for seconds; on a quiet
// machine these paths stay under 100 ms, but a loaded two-core machine
// running the suite in parallel delays the thread's timer by a few hundred
// milliseconds alone, so the tests hold the bound that tells the two apart.
inline constexpr qint64 kGuiStallLimitMs = 500;

// The longest gap between ticks of a 5 ms timer on the GUI thread while
// it lives: how long the thread was kept from its events.
class StallWatchdog {
 public:
  StallWatchdog() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { longest_ = std::max<qint64>(longest_, clock_.restart()); });
    clock_.start();
    timer_.start();
  }
  qint64 longest_ms() const { return longest_; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

}  // namespace vantorel::qt::test
