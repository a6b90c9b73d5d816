#pragma once
// The program's confirm, information and error dialogs, in one place so tests can answer them.

#include <QString>
#include <functional>

namespace vemra {
class Error;
}

class QMessageBox;
class QWidget;

namespace vemra::ui {

enum class MessageKind { Error, Information, Confirm };

struct ShownMessage {
  MessageKind kind;
  QString title;
  QString text;
};

// When set, dialogs are not shown: the function gets each message and gives the answer
// (true = confirmed). For tests.
extern std::function<bool(const ShownMessage&)> messageAnswerer;

// An error as the user reads it wherever it is shown (a dialog, the status line, a dialog's message
// line): a cause from SQLite or libcurl becomes a Russian sentence that says what to do.
QString userText(const Error& error);

// The program's message box of that kind, not yet shown: the theme's flat icon in the error or
// accent colour instead of the platform's picture; a confirmation has the buttons "Да" and "Нет".
QMessageBox* newMessageBox(QWidget* parent, MessageKind kind, const QString& title, const QString& text);

void showError(QWidget* parent, const QString& text);
void showInformation(QWidget* parent, const QString& title, const QString& text);
// Asks a yes/no question; true when confirmed.
bool askConfirm(QWidget* parent, const QString& title, const QString& text);

}  // namespace vemra::ui
