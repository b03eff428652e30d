#include "gui/qt/seed_dialog.h"

#include <algorithm>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QCompleter>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>

#include "core/i18n.h"
#include "gui/interfaces/seeds.h"
#include "gui/qt/color_scheme.h"
#include "gui/qt/completion_text_edit.h"
#include "gui/qt/qrtextedit.h"

namespace vantorel::qt {

namespace {

QString collapse_whitespace(const QString& text) { return text.simplified(); }

QLabel* rich_label(const QString& text = QString()) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::RichText);
  l->setWordWrap(true);
  return l;
}

QString bip39_warning() {
  return QStringLiteral("<b>") + qtr("Warning") + QStringLiteral(":</b>  ") +
         qtr("BIP39 seeds can be imported in Vantorel, so that users can access funds locked in other wallets.") +
         " " + qtr("However, we do not generate BIP39 seeds, because they do not meet our safety standard.") + " " +
         qtr("BIP39 seeds do not include a version number, which compromises compatibility with future software.") +
         " " + qtr("We do not guarantee that BIP39 imports will always be supported in Vantorel.");
}

}  // namespace

QString seed_warning_msg(const QString& seed) {
  const qsizetype words = seed.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
  QString n = QString::number(words);
  QString first = qtr("Please save these {0} words on paper (order is important). ");
  first.replace(QStringLiteral("{0}"), n);
  return QStringLiteral("<p>") + first.toHtmlEscaped() +
         qtr("This seed will allow you to recover your wallet in case of computer failure.").toHtmlEscaped() +
         QStringLiteral("</p><b>") + qtr("WARNING").toHtmlEscaped() + QStringLiteral(":</b><ul><li>") +
         qtr("Never disclose your seed.").toHtmlEscaped() + QStringLiteral("</li><li>") +
         qtr("Never type it on a website.").toHtmlEscaped() + QStringLiteral("</li><li>") +
         qtr("Do not store it electronically.").toHtmlEscaped() + QStringLiteral("</li></ul>");
}

// ---------------------------------------------------------------------------
// SeedLayout

SeedLayout::SeedLayout(const std::optional<QString>& seed, const QString& title, bool icon, bool msg,
                       const std::optional<std::vector<std::string>>& options, SeedTest is_seed,
                       const std::optional<QString>& passphrase, QWidget* parent, QAbstractButton* next_button,
                       bool for_seed_words)
    : options_(options), parent_(parent), next_button_(next_button) {
  if (!title.isEmpty()) {
    auto* t = new WWLabel(title);
    t->setObjectName(QStringLiteral("seed_title"));
    addWidget(t);
  }
  if (seed) {
    if (for_seed_words)
      seed_e_ = new ButtonsTextEdit;
    else
      seed_e_ = new ShowQRTextEdit;
    seed_e_->setReadOnly(true);
    seed_e_->setText(*seed);
  } else {
    completion_e_ = new CompletionTextEdit;
    seed_e_ = completion_e_;
    completion_e_->setTabChangesFocus(false);  // Tab completes
    is_seed_ = is_seed ? std::move(is_seed) : SeedTest([](const std::string& s) { return !s.empty(); });
    saved_is_seed_ = is_seed_;
    QObject::connect(completion_e_, &QPlainTextEdit::textChanged, this,
                     guarded(completion_e_, [this] { on_edit(); }));
    initialize_completer();
    completion_e_->installEventFilter(this);
  }
  seed_e_->setObjectName(QStringLiteral("seed_e"));
  seed_e_->setAccessibleName(qtr("Seed"));
  seed_e_->setMaximumHeight(75);

  auto* hbox = new QHBoxLayout;
  if (icon) {
    auto* logo = new QLabel;
    const QIcon i = read_QIcon("seed.png");
    if (!i.isNull()) logo->setPixmap(i.pixmap(64).scaledToWidth(64, Qt::SmoothTransformation));
    logo->setMaximumWidth(60);
    hbox->addWidget(logo);
  }
  hbox->addWidget(seed_e_);
  addLayout(hbox);

  seed_type_label_ = new QLabel;
  seed_type_label_->setTextFormat(Qt::PlainText);
  seed_type_label_->setObjectName(QStringLiteral("seed_type_label"));
  auto* type_row = new QHBoxLayout;
  type_row->addStretch(1);
  type_row->addWidget(seed_type_label_);
  if (options_) {
    auto* opt_button = new EnterButton(qtr("Options"), guarded(seed_e_, [this] { seed_options(); }));
    opt_button->setObjectName(QStringLiteral("seed_options"));
    type_row->addWidget(opt_button);
    addLayout(type_row);
  } else {
    // Not shown; kept up to date all the same.
    auto* holder = new QWidget;
    holder->setLayout(type_row);
    holder->hide();
    addWidget(holder);
  }

  if (passphrase) {
    auto* row = new QHBoxLayout;
    auto* l = new QLabel(qtr("Your seed extension is") + QStringLiteral(":"));
    l->setTextFormat(Qt::PlainText);
    row->addWidget(l);
    auto* pe = new QLineEdit;
    pe->setObjectName(QStringLiteral("passphrase_e"));
    pe->setText(*passphrase);
    pe->setReadOnly(true);
    row->addWidget(pe);
    addLayout(row);
  }

  addStretch(1);
  seed_warning_ = rich_label();
  seed_warning_->setObjectName(QStringLiteral("seed_warning"));
  if (msg) seed_warning_->setText(seed_warning_msg(seed.value_or(QString())));
  addWidget(seed_warning_);

  if (completion_e_ != nullptr) on_edit();
}

SeedLayout::~SeedLayout() = default;

void SeedLayout::initialize_completer() {
  const auto words = interfaces::seed_completion_words();
  wordlist_.clear();
  wordlist_.insert(words->words.begin(), words->words.end());
  auto* model = new QStandardItemModel(completion_e_);
  const QColor legacy_background = ColorScheme::YELLOW.as_color(true);
  model->setRowCount(static_cast<int>(words->words.size()));
  for (std::size_t i = 0; i < words->words.size(); ++i) {
    auto* item = new QStandardItem(QString::fromStdString(words->words[i]));
    item->setEditable(false);
    if (words->legacy_only[i]) item->setBackground(legacy_background);
    model->setItem(static_cast<int>(i), item);
  }
  completer_ = new QCompleter(model, completion_e_);
  completer_->setCaseSensitivity(Qt::CaseSensitive);
  completer_->setModelSorting(QCompleter::CaseSensitivelySortedModel);
  completion_e_->set_completer(completer_);
}

bool SeedLayout::eventFilter(QObject* watched, QEvent* event) {
  if (completion_e_ == nullptr || next_button_ == nullptr || watched != completion_e_ ||
      event->type() != QEvent::KeyPress)
    return QVBoxLayout::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return QVBoxLayout::eventFilter(watched, event);
  // With the completion list open, Return picks the word.
  if (completer_ != nullptr && completer_->popup() != nullptr && completer_->popup()->isVisible())
    return QVBoxLayout::eventFilter(watched, event);
  // A seed has no line ends (white space is made single blanks anyway).
  try {
    if (next_button_->isEnabled() && next_button_->isVisible()) next_button_->click();
  } catch (...) {
    route_exception(completion_e_);
  }
  return true;
}

QString SeedLayout::get_seed() const { return collapse_whitespace(seed_e_->text()); }

bool SeedLayout::suggestions_enabled() const {
  return completion_e_ != nullptr && completion_e_->suggestions_enabled();
}

void SeedLayout::on_edit() {
  const QString s = get_seed();
  const std::string seed = s.toStdString();
  bool valid = false;
  try {
    valid = is_seed_ && is_seed_(seed);
  } catch (...) {
    valid = false;
  }
  if (!is_bip39) {
    const std::string t = interfaces::seed_type_of(seed);
    seed_type_label_->setText(t.empty() ? QString()
                                        : qtr("Seed Type") + QStringLiteral(": ") + QString::fromStdString(t));
  } else {
    QString status;
    switch (interfaces::bip39_checksum_state(seed)) {
      case interfaces::Bip39Checksum::ok:
        status = qtr("checksum") + QStringLiteral(": ") + qtr("ok");
        break;
      case interfaces::Bip39Checksum::failed:
        status = qtr("checksum") + QStringLiteral(": ") + qtr("failed");
        break;
      case interfaces::Bip39Checksum::unknown_wordlist:
        status = qtr("unknown wordlist");
        break;
    }
    seed_type_label_->setText(QStringLiteral("BIP39 (") + status + QStringLiteral(")"));
  }
  if (next_button_ != nullptr) next_button_->setEnabled(valid);

  // Suggestions stay off while a finished word (any but the last) is
  // outside the word list.
  bool all_known = true;
  const QStringList words = s.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  for (qsizetype i = 0; i + 1 < words.size(); ++i) {
    if (!wordlist_.count(words[i].toStdString())) {
      all_known = false;
      break;
    }
  }
  if (all_known)
    completion_e_->enable_suggestions();
  else
    completion_e_->disable_suggestions();
}

void SeedLayout::on_bip39_toggled(bool on) {
  is_bip39 = on;
  if (completion_e_ == nullptr) return;
  is_seed_ = on ? SeedTest([](const std::string& s) { return !s.empty(); }) : saved_is_seed_;
  on_edit();
  seed_warning_->setText(on ? bip39_warning() : QString());
}

void SeedLayout::seed_options() {
  WindowModalDialog dialog(parent_ ? parent_ : seed_e_->window());
  dialog.setObjectName(QStringLiteral("seed_options_dialog"));
  auto* vbox = new QVBoxLayout(&dialog);
  const auto offered = [this](const char* name) {
    return options_ && std::find(options_->begin(), options_->end(), name) != options_->end();
  };
  QCheckBox* cb_ext = nullptr;
  QCheckBox* cb_bip39 = nullptr;
  if (offered("ext")) {
    cb_ext = new QCheckBox(qtr("Extend this seed with custom words"));
    cb_ext->setObjectName(QStringLiteral("cb_ext"));
    cb_ext->setChecked(is_ext);
    vbox->addWidget(cb_ext);
  }
  if (offered("bip39")) {
    cb_bip39 = new QCheckBox(qtr("BIP39 seed"));
    cb_bip39->setObjectName(QStringLiteral("cb_bip39"));
    cb_bip39->setChecked(is_bip39);
    QObject::connect(cb_bip39, &QCheckBox::toggled, cb_bip39,
                     guarded(cb_bip39, [this](bool on) { on_bip39_toggled(on); }));
    vbox->addWidget(cb_bip39);
  }
  auto* ok = OkButton(&dialog);
  ok->setObjectName(QStringLiteral("ok"));
  vbox->addLayout(Buttons({ok}));
  if (dialog.exec() != QDialog::Accepted) return;
  is_ext = cb_ext != nullptr && cb_ext->isChecked();
  is_bip39 = cb_bip39 != nullptr && cb_bip39->isChecked();
}

// ---------------------------------------------------------------------------
// KeysLayout

KeysLayout::KeysLayout(QWidget* parent, QAbstractButton* next_button, const DialogHeader& header_layout,
                       KeysTest is_valid, bool allow_multi)
    : parent_(parent), next_button_(next_button), is_valid_(std::move(is_valid)) {
  if (const auto* text = std::get_if<QString>(&header_layout)) {
    addWidget(new WWLabel(*text));
  } else if (QLayout* layout = std::get<QLayout*>(header_layout)) {
    addLayout(layout);
  }
  text_e_ = new ScanQRTextEdit(QString(), allow_multi);
  text_e_->setObjectName(QStringLiteral("keys_e"));
  text_e_->setAccessibleName(qtr("Keys"));
  // Keys are parted by blanks or line ends: Tab leaves the box for the
  // buttons, as it does everywhere else on the page.
  text_e_->setTabChangesFocus(true);
  QObject::connect(text_e_, &QPlainTextEdit::textChanged, this, guarded(text_e_, [this] { on_edit(); }));
  addWidget(text_e_);
  on_edit();
}

KeysLayout::~KeysLayout() = default;

QString KeysLayout::get_text() const { return text_e_->text(); }

void KeysLayout::on_edit() {
  bool valid = false;
  QString tooltip;
  try {
    valid = is_valid_ && is_valid_(get_text().toStdString());
  } catch (const std::exception& e) {
    valid = false;
    tooltip = qtr("Error") + QStringLiteral(": ") + untrusted_qstring(std::string_view(e.what()));
  } catch (...) {
    valid = false;
    tooltip = qtr("Error") + QStringLiteral(": ");
  }
  if (next_button_ != nullptr) {
    next_button_->setToolTip(tooltip);
    next_button_->setEnabled(valid);
  }
}

// ---------------------------------------------------------------------------
// SeedDialog

SeedDialog::SeedDialog(QWidget* parent, const QString& seed, const std::optional<QString>& passphrase)
    : WindowModalDialog(parent, QStringLiteral("Vantorel-LTC - ") + qtr("Seed")) {
  setObjectName(QStringLiteral("seed_dialog"));
  setMinimumWidth(400);
  auto* vbox = new QVBoxLayout(this);
  slayout_ = new SeedLayout(seed, qtr("Your wallet generation seed is:"), /*icon=*/true, /*msg=*/true, std::nullopt,
                            {}, passphrase, this);
  vbox->addLayout(slayout_);
  vbox->addLayout(Buttons({CloseButton(this)}));
}

}  // namespace vantorel::qt
