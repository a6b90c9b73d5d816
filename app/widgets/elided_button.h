#pragma once
// A push button whose text may change (a catalogue's name, the cloud button's state, an e-mail
// address): when the room is short it shows the text cut with "…" instead of asking the window to
// grow. text() stays whole; the tool tip shows it when it is cut.

#include <QPushButton>
#include <QStringList>

namespace vemra::ui {

class ElidedButton : public QPushButton {
  Q_OBJECT

 public:
  explicit ElidedButton(const QIcon& icon, const QString& text = {}, QWidget* parent = nullptr);

  // The room the button wants and can live with: the whole text, and the icon with a few letters.
  // The start of the text that stays readable however short the room (default: two letters).
  void setLeastText(const QString& text);
  // Texts the button shows by turns while in one state of things (the states of a synchronisation
  // that come and go): it asks for the room of the widest, so that a change among them never moves
  // what stands beside it. None: the room of the text shown.
  void setRoomFor(const QStringList& texts);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The text as drawn now.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* e) override;

 private:
  // The width the button takes around its text (padding, icon, spacing).
  int chrome() const;
  int textWidth(const QString& text) const;

  QString least_ = QStringLiteral("Ab");
  QStringList roomFor_;
};

}  // namespace vemra::ui
