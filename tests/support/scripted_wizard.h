// A scripted front end for BaseWizard: every page the wizard shows takes
// the next answer of a script, and the test reads back what was shown.
//
// A page records what it showed (with the wizard's data, seed type and
// action stack at that moment), then takes answers until one gets through
// the page's own test; refused answers are recorded in `refusals` and the
// next answer is tried.  An answer marked `back` goes back when the wizard
// can and cancels otherwise, as a front end's wrapper around its pages
// does; a `run_next` that throws ReRunDialog shows the page again with the
// next answer.  Questions take `question_answers` in order.  Tasks run on
// their own thread (recorded in `task_threads`), as a front end runs them
// off its own thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base_wizard.h"
#include "app/plugins.h"
#include "core/simple_config.h"

namespace vantorel::test_support {

// One answer of the script: the page it is for and its values.  Texts may
// name what the wizard showed last: "$SEED" (the new seed), "$XPUB" (the
// xpub of the last xpub page).  `before` runs just before the answer is
// given (plugging a device in, pulling it out); `text_later`, when set,
// gives the text once `before` ran.
struct Answer {
  std::string page{};
  std::string text{};         // choice key / typed text / derivation
  std::string script_type{};  // derivation page
  bool flag = false;          // BIP39 / extension wanted / encrypt the file
  std::function<void()> before{};
  std::function<std::string()> text_later{};
  bool back = false;
  bool flag2 = false;  // extension wanted on the restore page
  int m = 0;
  int n = 0;
  std::optional<std::string> password{};
};

Answer answer_for(std::string page);
Answer ok(std::string page);
Answer pick(std::string key, std::function<void()> before = {});
// A choice whose key is known only once the test has acted (a device
// plugged in on an earlier page).
Answer pick_later(std::function<std::string()> key, std::function<void()> before = {});
Answer text(std::string page, std::string value);
Answer back(std::string page);
Answer next_page(std::function<void()> before = {});
Answer multisig(int m, int n);
Answer show_seed(bool ext);
Answer restore(std::string seed, bool bip39, bool ext);
Answer derivation(std::string path, std::string script_type, std::function<void()> before = {});
Answer password(std::optional<std::string> pw, bool encrypt);
Answer encrypt_file(bool encrypt);

// What a page showed, with the wizard's state at that moment.
struct PageShown {
  std::string page{};
  std::string title{};
  std::string message{};
  std::vector<std::string> keys{};    // choice keys / the derivations offered
  std::vector<std::string> labels{};  // choice labels
  nlohmann::json data{};
  std::optional<std::string> seed_type{};
  std::vector<std::string> stack{};  // action names
  std::size_t answer_index = 0;
  bool flag = false;  // force_disable_encrypt_cb / warn_whitespace / hide_choices / multi xpubs
  std::string prefill{};
  int index = 0;  // cosigner index / default choice index
};

PageShown shown_page(std::string page, std::string title = {}, std::string message = {});
PageShown with_flag(PageShown p, bool flag);

struct ScriptEnded : std::runtime_error {
  ScriptEnded() : std::runtime_error("script ended") {}
};

class ScriptedWizard : public BaseWizard {
 public:
  ScriptedWizard(SimpleConfig& config, std::vector<Answer> answers);
  ScriptedWizard(SimpleConfig& config, Plugins& plugins, std::vector<Answer> answers);

  std::deque<Answer> script;
  std::size_t total;
  std::deque<bool> question_answers;
  std::vector<PageShown> pages;
  std::vector<std::string> errors;
  std::vector<std::string> refusals;                           // page tests that refused an answer
  std::vector<std::pair<std::string, std::string>> questions;  // (title, message)
  std::vector<std::thread::id> task_threads;
  std::string last_seed;
  std::string last_xpub;
  std::vector<ScriptTypeChoice> last_choices;
  GetAccountXpub last_account_xpub;
  bool terminated = false;
  bool aborted = false;

  std::string resolve(const std::string& value) const;

  // Shows a page: records it, then takes answers until one gets through
  // `accept` and runs `body` with it.
  void page(PageShown shown, const std::function<bool(const Answer&)>& accept,
            const std::function<void(const Answer&)>& body);
  static bool any(const Answer&) { return true; }
  // Applies a page's test to a value; a refusal (false or a throw) is
  // recorded.
  bool check(const TextTest& test, const std::string& value);

  void choice_dialog(const std::string& title, const std::string& message, const std::vector<WizardChoice>& choices,
                     std::function<void(const WizardChoice&)> run_next) override;
  void multisig_dialog(std::function<void(int, int)> run_next) override;
  void add_xpub_dialog(const std::string& title, const std::string& message, TextTest is_valid, bool allow_multi,
                       bool show_wif_help, TextNext run_next) override;
  void add_cosigner_dialog(int index, TextTest is_valid, TextNext run_next) override;
  void restore_seed_dialog(TextTest test, std::function<void(const std::string&, bool, bool)> run_next) override;
  void show_seed_dialog(const std::string& seed_text, std::function<void(bool)> run_next) override;
  void confirm_seed_dialog(const std::string& seed, TextTest test, TextNext run_next) override;
  void line_dialog(const std::string& title, const std::string& message, const std::string& default_text,
                   TextTest test, const std::string& warning, bool warn_whitespace, TextNext run_next) override;
  void show_xpub_dialog(const std::string& xpub, std::function<void()> run_next) override;
  void confirm_dialog(const std::string& title, const std::string& message, std::function<void()> run_next) override;
  void derivation_and_script_type_gui_specific_dialog(const std::string& title, const std::string& message1,
                                                      const std::string& message2,
                                                      const std::vector<ScriptTypeChoice>& choices, TextTest test_text,
                                                      int default_choice_idx, GetAccountXpub get_account_xpub,
                                                      bool hide_choices, DerivationNext run_next) override;
  void request_password(bool force_disable_encrypt_cb,
                        std::function<void(std::optional<std::string>, bool)> run_next) override;
  void request_storage_encryption(std::function<void(bool)> run_next) override;
  void waiting_dialog(std::function<void()> task, const std::string& message,
                      std::function<void()> on_finished) override;
  void run_task_without_blocking_gui(std::function<void()> task, const std::optional<std::string>& message) override;
  // Takes the next of `question_answers`; with none left the script ended.
  bool question(const std::string& message, const std::string& title) override;
  void show_error(const std::string& message) override;
  void terminate(std::shared_ptr<WalletStorage> storage, std::shared_ptr<WalletDB> db, bool was_aborted) override;

  // The page names shown, in order.
  std::vector<std::string> page_names() const;
  // The pages shown with this name, in order.
  std::vector<PageShown> pages_named(const std::string& name) const;
};

}  // namespace vantorel::test_support
