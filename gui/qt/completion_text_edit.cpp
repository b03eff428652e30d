/*
 * Offers word completions in a popup while the user types and inserts the chosen one. Each key
 * first goes to the base text box; the word then under the cursor becomes the completer's prefix,
 * and the popup is shown or hidden accordingly. The completer's activated signal leads back to
 * insert_completion(), which adds the rest of the word.
 */
#include "gui/qt/completion_text_edit.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextCursor>

namespace vantorel::qt {
namespace {

// The characters that end a word: ASCII punctuation but the backquote.
const QString& end_of_word() {
  static const QString chars = QStringLiteral("!\"#$%&'()*+,-./:;<=>?@[\\]^_{|}~");
  return chars;
}

}  // namespace

CompletionTextEdit::CompletionTextEdit(QWidget* parent) : ButtonsTextEdit(QString(), parent) {}

void CompletionTextEdit::set_completer(QCompleter* completer) {
  completer_ = completer;
  completer_->setWidget(this);
  completer_->setCompletionMode(QCompleter::PopupCompletion);
  connect(completer_, qOverload<const QString&>(&QCompleter::activated), this,
          guarded(this, [this](const QString& text) { insert_completion(text); }));
  enable_suggestions();
}

void CompletionTextEdit::insert_completion(const QString& completion) {
  // The signal is also heard when the completer has since been attached to another widget; only
  // the box it serves now may insert.
  if (completer_ == nullptr || completer_->widget() != this) return;
  QTextCursor tc = textCursor();
  // Only the missing tail is inserted: prefix "aba" and completion "abandon" give extra = 4, so
  // "ndon" and a space are added. A word already complete gives 0 and gets just the space.
  const qsizetype extra = completion.size() - completer_->completionPrefix().size();
  // One step left puts the cursor inside the typed word, so that EndOfWord finds the end of that
  // word.
  tc.movePosition(QTextCursor::Left);
  tc.movePosition(QTextCursor::EndOfWord);
  if (extra <= 0)
    tc.insertText(QStringLiteral(" "));
  else
    tc.insertText(completion.right(extra) + QStringLiteral(" "));
  setTextCursor(tc);
}

QString CompletionTextEdit::text_under_cursor() const {
  QTextCursor tc = textCursor();
  tc.select(QTextCursor::WordUnderCursor);
  return tc.selectedText();
}

// Exceptions are caught here because they must not travel through Qt's event dispatch.
void CompletionTextEdit::keyPressEvent(QKeyEvent* e) {
  try {
    handle_key(e);
  } catch (...) {
    route_exception(this);
  }
}

void CompletionTextEdit::handle_key(QKeyEvent* e) {
  if (isReadOnly()) {
    e->ignore();
    return;
  }
  const bool popup_visible = completer_ != nullptr && completer_->popup()->isVisible();
  // Ignored keys leave the text unchanged: Tab in all cases, Return and Enter only while the popup
  // is open, where they choose a proposal.
  if (e->key() == Qt::Key_Tab || (popup_visible && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter))) {
    e->ignore();
    return;
  }
  // Must come before the prefix is read, so that the word under the cursor includes the new
  // character.
  ButtonsTextEdit::keyPressEvent(e);

  const Qt::KeyboardModifiers mods = e->modifiers();
  const bool ctrl_or_shift = (mods & (Qt::ControlModifier | Qt::ShiftModifier)) != 0;
  // Ctrl or Shift pressed alone carries no text and leaves the popup as it is.
  if (completer_ == nullptr || (ctrl_or_shift && e->text().isEmpty())) return;
  if (!suggestions_) return;

  const bool other_modifier = (mods & ~(Qt::ControlModifier | Qt::ShiftModifier | Qt::KeypadModifier)) != 0;
  const QString prefix = text_under_cursor();
  if (other_modifier || e->text().isEmpty() || prefix.isEmpty() || end_of_word().contains(e->text().right(1))) {
    completer_->popup()->hide();
    return;
  }
  // The first proposal becomes current only when the prefix changes; otherwise the user's
  // selection in the popup is kept.
  if (prefix != completer_->completionPrefix()) {
    completer_->setCompletionPrefix(prefix);
    completer_->popup()->setCurrentIndex(completer_->completionModel()->index(0, 0));
  }
  QRect cr = cursorRect();
  // Room for the widest proposal plus the scroll bar, since the popup takes its width from this
  // rectangle.
  cr.setWidth(completer_->popup()->sizeHintForColumn(0) + completer_->popup()->verticalScrollBar()->sizeHint().width());
  completer_->complete(cr);
}

}  // namespace vantorel::qt
