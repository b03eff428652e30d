// A text box with word completion: typing a word offers the completer's
// proposals in a popup under the cursor.
#pragma once

#include <QString>

#include "gui/qt/util.h"

class QCompleter;
class QKeyEvent;

namespace vantorel::qt {

class CompletionTextEdit : public ButtonsTextEdit {
  Q_OBJECT

 public:
  explicit CompletionTextEdit(QWidget* parent = nullptr);

  // Completes into this box (popup mode) and turns suggestions on.
  void set_completer(QCompleter* completer);
  QCompleter* completer() const { return completer_; }
  void enable_suggestions() { suggestions_ = true; }
  void disable_suggestions() { suggestions_ = false; }
  bool suggestions_enabled() const { return suggestions_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void handle_key(QKeyEvent* e);
  void insert_completion(const QString& completion);
  QString text_under_cursor() const;

  QCompleter* completer_ = nullptr;
  bool suggestions_ = false;
};

}  // namespace vantorel::qt
