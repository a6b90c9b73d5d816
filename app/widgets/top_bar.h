#pragma once
// The bar along the top of a screen: its controls in a row with one padding around, every control
// barControlHeight high, so the bar is as high on the start screen as over the table whatever it
// shows.

#include <QWidget>

class QHBoxLayout;

namespace vemra::ui {

class TopBar : public QWidget {
  Q_OBJECT

 public:
  explicit TopBar(QWidget* parent = nullptr);
  QHBoxLayout* row() const { return row_; }

 protected:
  void childEvent(QChildEvent* event) override;

 private:
  QHBoxLayout* row_;
};

}  // namespace vemra::ui
