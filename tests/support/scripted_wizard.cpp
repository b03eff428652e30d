/*
 * Drives a BaseWizard through its pages from a prepared list of answers. The free functions build
 * Answer and PageShown values; the dialog overrides describe their arguments as a PageShown and
 * hand it to page() with a test and a continuation. page() records the page, pops answers from
 * `script` and runs the continuation, which may open the next dialog, so a run can unfold as
 * nested page() calls on one stack. ScriptEnded passes out through that nest, after which the
 * public record fields tell what happened.
 */
#include "tests/support/scripted_wizard.h"

#include <exception>

#include "wallet/keystore.h"

namespace vantorel::test_support {

Answer answer_for(std::string page) {
  Answer a;
  a.page = std::move(page);
  return a;
}
Answer ok(std::string page) { return answer_for(std::move(page)); }
Answer pick(std::string key, std::function<void()> before) {
  Answer a = answer_for("choice");
  a.text = std::move(key);
  a.before = std::move(before);
  return a;
}
Answer pick_later(std::function<std::string()> key, std::function<void()> before) {
  Answer a = answer_for("choice");
  a.before = std::move(before);
  a.text_later = std::move(key);
  return a;
}
Answer text(std::string page, std::string value) {
  Answer a = answer_for(std::move(page));
  a.text = std::move(value);
  return a;
}
Answer back(std::string page) {
  Answer a = answer_for(std::move(page));
  a.back = true;
  return a;
}
Answer next_page(std::function<void()> before) {
  Answer a = answer_for("confirm");
  a.before = std::move(before);
  return a;
}
Answer multisig(int m, int n) {
  Answer a = answer_for("multisig");
  a.m = m;
  a.n = n;
  return a;
}
// The extension wish travels in `flag` here but in `flag2` for restore(), whose `flag` holds the
// BIP39 mode.
Answer show_seed(bool ext) {
  Answer a = answer_for("show_seed");
  a.flag = ext;
  return a;
}
Answer restore(std::string seed, bool bip39, bool ext) {
  Answer a = text("restore_seed", std::move(seed));
  a.flag = bip39;
  a.flag2 = ext;
  return a;
}
Answer derivation(std::string path, std::string script_type, std::function<void()> before) {
  Answer a = text("derivation", std::move(path));
  a.script_type = std::move(script_type);
  a.before = std::move(before);
  return a;
}
Answer password(std::optional<std::string> pw, bool encrypt) {
  Answer a = answer_for("password");
  a.flag = encrypt;
  a.password = std::move(pw);
  return a;
}
Answer encrypt_file(bool encrypt) {
  Answer a = answer_for("storage_encryption");
  a.flag = encrypt;
  return a;
}

PageShown shown_page(std::string page, std::string title, std::string message) {
  PageShown p;
  p.page = std::move(page);
  p.title = std::move(title);
  p.message = std::move(message);
  return p;
}
PageShown with_flag(PageShown p, bool flag) {
  p.flag = flag;
  return p;
}

// `answers` is copied, not moved, so its size still holds for `total`, which stays fixed while
// `script` shrinks.
ScriptedWizard::ScriptedWizard(SimpleConfig& config, std::vector<Answer> answers)
    : BaseWizard(config, nullptr), script(answers.begin(), answers.end()), total(answers.size()) {}

ScriptedWizard::ScriptedWizard(SimpleConfig& config, Plugins& plugins, std::vector<Answer> answers)
    : BaseWizard(config, &plugins), script(answers.begin(), answers.end()), total(answers.size()) {}

// Replaces a value only when it is exactly one of the two names; `x $SEED` stays as typed.
std::string ScriptedWizard::resolve(const std::string& value) const {
  if (value == "$SEED") return last_seed;
  if (value == "$XPUB") return last_xpub;
  return value;
}

void ScriptedWizard::page(PageShown shown, const std::function<bool(const Answer&)>& accept,
                          const std::function<void(const Answer&)>& body) {
  shown.data = data;
  shown.seed_type = seed_type;
  for (const auto& item : stack()) shown.stack.push_back(item.action.name);
  // Index of the next answer, from 0: with 5 answers given and 3 left it is 2. Refused answers use
  // up positions too.
  shown.answer_index = total - script.size();
  // Recorded once per call and before an answer is taken, so a page that finds the script empty
  // still shows up in `pages`, and retries add no second entry.
  pages.push_back(shown);
  for (;;) {
    if (script.empty()) throw ScriptEnded();
    Answer answer = script.front();
    // Removed before use: body() may open the next page inside this call, and that page must find
    // its own answer at the front.
    script.pop_front();
    if (answer.page != shown.page)
      throw std::runtime_error("script expected page " + answer.page + " but the wizard showed " + shown.page);
    // Outside the try, so a GoBack or ReRunDialog thrown by `before` or `text_later` is not taken
    // as navigation.
    if (answer.before) answer.before();
    if (answer.text_later) answer.text = answer.text_later();
    try {
      // Thrown, not handled on the spot, so that a scripted back and a GoBack out of body() share
      // one handler.
      if (answer.back) throw GoBack();
      // After text_later, so a late text may be `$SEED` too, and before accept(), so the test sees
      // the real value.
      answer.text = resolve(answer.text);
      if (!accept(answer)) continue;
      body(answer);
      return;
    } catch (const GoBack&) {
      if (!can_go_back()) throw UserCancelled();
      go_back();
      return;
    } catch (const ReRunDialog&) {
      continue;
    }
  }
}

// `refusals` gets the value itself when the test says false but the exception's text when it
// throws, so the reason for a refusal can be read back where there is one.
bool ScriptedWizard::check(const TextTest& test, const std::string& value) {
  try {
    if (test(value)) return true;
    refusals.push_back(value);
  } catch (const std::exception& e) {
    refusals.push_back(e.what());
  }
  return false;
}

void ScriptedWizard::choice_dialog(const std::string& title, const std::string& message,
                                   const std::vector<WizardChoice>& choices,
                                   std::function<void(const WizardChoice&)> run_next) {
  PageShown shown = shown_page("choice", title, message);
  for (const auto& c : choices) {
    shown.keys.push_back(c.key);
    shown.labels.push_back(c.label);
  }
  page(shown, any, [&](const Answer& a) {
    for (const auto& c : choices) {
      if (c.key == a.text) return run_next(c);
    }
    // A key that is not on offer ends the run: page() does not handle this exception, so the next
    // answer is not tried.
    throw std::runtime_error("no choice " + a.text + " on page " + title);
  });
}

void ScriptedWizard::multisig_dialog(std::function<void(int, int)> run_next) {
  page(shown_page("multisig"), any, [&](const Answer& a) { run_next(a.m, a.n); });
}

void ScriptedWizard::add_xpub_dialog(const std::string& title, const std::string& message, TextTest is_valid,
                                     bool allow_multi, bool show_wif_help, TextNext run_next) {
  page(with_flag(shown_page("add_xpub", title, message), allow_multi && show_wif_help),
       [&](const Answer& a) { return check(is_valid, a.text); }, [&](const Answer& a) { run_next(a.text); });
}

void ScriptedWizard::add_cosigner_dialog(int index, TextTest is_valid, TextNext run_next) {
  PageShown shown = shown_page("add_cosigner");
  shown.index = index;
  page(shown, [&](const Answer& a) { return check(is_valid, a.text); }, [&](const Answer& a) { run_next(a.text); });
}

void ScriptedWizard::restore_seed_dialog(TextTest test,
                                         std::function<void(const std::string&, bool, bool)> run_next) {
  page(with_flag(shown_page("restore_seed"), opt_bip39 && opt_ext),
       [&](const Answer& a) {
         // The BIP39 mode of the page checks the word list itself.
         if (a.flag) return opt_bip39 && bip39_is_checksum_valid(a.text).first;
         // Only this path goes through check(). A BIP39 word list refused above leaves no entry in
         // `refusals`, though the next answer is tried in both cases.
         return check(test, a.text);
       },
       [&](const Answer& a) { run_next(a.text, a.flag, a.flag2); });
}

void ScriptedWizard::show_seed_dialog(const std::string& seed_text, std::function<void(bool)> run_next) {
  // Set before page(), because the confirmation page may open inside run_next and its answer may
  // be `$SEED`.
  last_seed = seed_text;
  page(shown_page("show_seed", "", seed_text), any, [&](const Answer& a) { run_next(a.flag); });
}

void ScriptedWizard::confirm_seed_dialog(const std::string& seed, TextTest test, TextNext run_next) {
  PageShown shown = shown_page("confirm_seed");
  shown.prefill = seed;
  page(shown, [&](const Answer& a) { return check(test, a.text); }, [&](const Answer& a) { run_next(a.text); });
}

void ScriptedWizard::line_dialog(const std::string& title, const std::string& message,
                                 const std::string& default_text, TextTest test, const std::string& warning,
                                 bool warn_whitespace, TextNext run_next) {
  // The two texts are joined with `|`: message `A` with warning `B` is recorded as `A|B`, and an
  // empty warning leaves `A|`.
  PageShown shown = with_flag(shown_page("line", title, message + "|" + warning), warn_whitespace);
  shown.prefill = default_text;
  page(shown, [&](const Answer& a) { return check(test, a.text); }, [&](const Answer& a) { run_next(a.text); });
}

void ScriptedWizard::show_xpub_dialog(const std::string& xpub, std::function<void()> run_next) {
  last_xpub = xpub;
  page(shown_page("show_xpub", "", xpub), any, [&](const Answer&) { run_next(); });
}

void ScriptedWizard::confirm_dialog(const std::string& title, const std::string& message,
                                    std::function<void()> run_next) {
  page(shown_page("confirm", title, message), any, [&](const Answer&) { run_next(); });
}

void ScriptedWizard::derivation_and_script_type_gui_specific_dialog(
    const std::string& title, const std::string& message1, const std::string& message2,
    const std::vector<ScriptTypeChoice>& choices, TextTest test_text, int default_choice_idx,
    GetAccountXpub get_account_xpub, bool hide_choices, DerivationNext run_next) {
  last_choices = choices;
  last_account_xpub = get_account_xpub;
  PageShown shown = with_flag(shown_page("derivation", title, message1 + "|" + message2), hide_choices);
  for (const auto& c : choices) shown.keys.push_back(c.derivation);
  shown.index = default_choice_idx;
  page(shown, [&](const Answer& a) { return check(test_text, a.text); },
       [&](const Answer& a) { run_next(a.text, a.script_type); });
}

void ScriptedWizard::request_password(bool force_disable_encrypt_cb,
                                      std::function<void(std::optional<std::string>, bool)> run_next) {
  page(with_flag(shown_page("password"), force_disable_encrypt_cb), any,
       [&](const Answer& a) { run_next(a.password, a.flag); });
}

void ScriptedWizard::request_storage_encryption(std::function<void(bool)> run_next) {
  page(shown_page("storage_encryption"), any, [&](const Answer& a) { run_next(a.flag); });
}

void ScriptedWizard::waiting_dialog(std::function<void()> task, const std::string&,
                                    std::function<void()> on_finished) {
  // join() waits for the task, so on_finished, which may be empty, runs on the calling thread
  // after the work is done.
  std::thread(task).join();
  if (on_finished) on_finished();
}

void ScriptedWizard::run_task_without_blocking_gui(std::function<void()> task, const std::optional<std::string>&) {
  // An exception leaving a thread's function would end the process, so it is carried over and
  // rethrown on the calling thread, where page() can act on a GoBack or ReRunDialog. The join lets
  // `failure` and `task_threads` be used without a lock.
  std::exception_ptr failure;
  std::thread([&] {
    task_threads.push_back(std::this_thread::get_id());
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

bool ScriptedWizard::question(const std::string& message, const std::string& title) {
  // Stored before the answer is looked up, so an unanswered question can still be read after
  // ScriptEnded.
  questions.emplace_back(title, message);
  if (question_answers.empty()) throw ScriptEnded();
  const bool answer = question_answers.front();
  question_answers.pop_front();
  return answer;
}

void ScriptedWizard::show_error(const std::string& message) { errors.push_back(message); }

void ScriptedWizard::terminate(std::shared_ptr<WalletStorage>, std::shared_ptr<WalletDB>, bool was_aborted) {
  terminated = true;
  aborted = was_aborted;
}

std::vector<std::string> ScriptedWizard::page_names() const {
  std::vector<std::string> names;
  for (const auto& p : pages) names.push_back(p.page);
  return names;
}

std::vector<PageShown> ScriptedWizard::pages_named(const std::string& name) const {
  std::vector<PageShown> out;
  for (const auto& p : pages)
    if (p.page == name) out.push_back(p);
  return out;
}

}  // namespace vantorel::test_support
