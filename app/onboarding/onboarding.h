#pragma once
// The start screen and the short wizard that leads to a catalogue.

#include <QString>
#include <functional>
#include <string>

class QLabel;
class QWidget;

namespace vemra::ui {

class Controller;

// The minimum size of every card of these screens.
inline constexpr int cardWidth = 300;
inline constexpr int cardHeight = 220;

// One wizard step: the top bar (back, account, open) and, centred, the title, the subtitle, the
// two cards and the footnote. Makes it the window's content.
QWidget* stepScreen(Controller* ctl, std::function<void()> back, const QString& backLabel, const QString& title,
                    const QString& subtitle, QWidget* content, const QString& footnote);
// A step's title: bold, 26 to the body text's 14, centred.
QLabel* bigTitle(const QString& text);

void showStartScreen(Controller* ctl, std::function<void()> back);
void showTemplateStep(Controller* ctl, std::function<void()> back);
void showFillStep(Controller* ctl, const QString& name, const std::string& preset, std::function<void()> back);
void showModeChoice(Controller* ctl, std::function<void()> then, std::function<void()> back);
// Runs `then` at once when an input mode is stored, else asks for one first.
void withMode(Controller* ctl, std::function<void()> back, std::function<void()> then);
// Creates the catalogue file with its first group (and the example products) and opens it.
void createCatalog(Controller* ctl, const QString& name, const std::string& preset, bool seed);

}  // namespace vemra::ui
