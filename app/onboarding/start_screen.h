#pragma once
// The start screen: the catalogues found on disk, a new empty catalogue, or the example.

#include <QWidget>
#include <functional>

namespace vemra::ui {

class controller;

class startScreen : public QWidget {
  Q_OBJECT
 public:
  startScreen(controller* ctl, std::function<void()> back);

 private:
  void createEmpty();
  void createExample();

  controller* ctl_;
};

}  // namespace vemra::ui
