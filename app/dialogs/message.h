#pragma once
// The program's confirm, information and error dialogs, in one place so tests can answer them.

#include <QString>
#include <functional>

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

void showError(QWidget* parent, const QString& text);
void showInformation(QWidget* parent, const QString& title, const QString& text);
// Asks a yes/no question; true when confirmed.
bool askConfirm(QWidget* parent, const QString& title, const QString& text);

}  // namespace vemra::ui
