// A small Qt program for checking the desktop test harness on its own: a
// window titled "Harness probe" with a label, a button that changes the
// label's text, and a line edit whose text the label echoes on Return.
#include <csignal>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <sys/socket.h>
#include <unistd.h>

namespace {

int signal_fds[2] = {-1, -1};

void on_signal(int) {
  const char c = 1;
  (void)!::write(signal_fds[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("Harness probe");
  auto* layout = new QVBoxLayout(&window);
  auto* label = new QLabel("Waiting for a press");
  label->setTextFormat(Qt::PlainText);
  // No accessible name of its own: the label is named by its text, which
  // is how the accessibility bus lets a reader see a label's text.
  auto* edit = new QLineEdit;
  edit->setAccessibleName("probe entry");
  auto* button = new QPushButton("Press me");
  button->setAccessibleName("Press me");
  layout->addWidget(label);
  layout->addWidget(edit);
  layout->addWidget(button);
  int presses = 0;
  QObject::connect(button, &QPushButton::clicked, [&] {
    label->setText(QString("Pressed %1 times").arg(++presses));
  });
  QObject::connect(edit, &QLineEdit::returnPressed, [&] { label->setText("Typed: " + edit->text()); });

  // SIGTERM ends the event loop, so that the harness can stop the program.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_fds) == 0) {
    std::signal(SIGTERM, on_signal);
    auto* notifier = new QSocketNotifier(signal_fds[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
      char c;
      (void)!::read(signal_fds[0], &c, 1);
      QApplication::quit();
    });
  }
  window.resize(320, 160);
  window.show();
  return app.exec();
}
