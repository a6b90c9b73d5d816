#pragma once
// The start screen and the short wizard that leads to a catalogue.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "core/catalogs/catalogs.h"

class QLabel;
class QPushButton;
class QWidget;

namespace vemra::ui {

// The minimum size of every card of these screens.
inline constexpr int cardWidth = 300;
inline constexpr int cardHeight = 220;

// A step's title: bold, 26 to the body text's 14, centred.
QLabel* bigTitle(const QString& text);

// What the steps show of the program's state, handed over at every drawing.
struct OnboardingFacts {
  QString accountEmail;  // empty while logged out
  std::string mode;      // the stored input mode; empty until the user chooses one
};

// The steps from the start screen to a new catalogue. It draws each step and reports what the
// user chose through its signals; the window, the configuration and the open catalogue belong to
// whoever listens.
class Onboarding : public QObject {
  Q_OBJECT
 public:
  // dir: the catalogues folder, where new catalogues are created and whose files are offered.
  Onboarding(QString dir, QObject* parent);

  // Shows the start screen; withBack adds the way back to the open catalogue's table.
  void showStart(const OnboardingFacts& facts, bool withBack);
  // Draws the step on show again with fresh facts (after a login or a logout).
  void redraw(const OnboardingFacts& facts);

 signals:
  // A step ready to be the window's content.
  void screenReady(QWidget* screen);
  // The start screen's way back to the open catalogue was taken.
  void backRequested();
  // The account button was pressed; a menu belongs under it.
  void accountRequested(QPushButton* button);
  // The user chose how to enter products: "excel" or "cards".
  void modeChosen(const std::string& mode);
  // An existing catalogue, or one just created, is to be opened.
  void openRequested(const QString& path);
  // A new catalogue of this template is to be made from a spreadsheet file.
  void importRequested(const std::string& preset);

 private:
  // One step: the top bar (back, account, open) and, centred, the title, the subtitle, the two
  // cards and the footnote. Made the window's content through screenReady.
  QWidget* stepScreen(std::function<void()> back, const QString& backLabel, const QString& title,
                      const QString& subtitle, QWidget* content, const QString& footnote);
  void showStartScreen(std::function<void()> back);
  void showTemplateStep(std::function<void()> back);
  void showFillStep(const QString& name, const std::string& preset, std::function<void()> back);
  void showModeChoice(std::function<void()> then, std::function<void()> back);
  // Runs `then` at once when an input mode is stored, else asks for one first.
  void withMode(std::function<void()> back, std::function<void()> then);
  // Creates the catalogue file with its first group (and the example products), then asks for it
  // to be opened.
  void createCatalog(const QString& name, const std::string& preset, bool seed);

  QString dir_;
  OnboardingFacts facts_;
  std::function<void()> current_;  // draws the step on show again
  QPointer<QWidget> screen_;       // the step drawn last: its window holds the dialogs
};

}  // namespace vemra::ui
