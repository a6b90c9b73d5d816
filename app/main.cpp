#include <QApplication>
#include <QMainWindow>

#include "app/app/controller.h"
#include "app/theme/dark_theme.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Вемра"));
  QApplication::setDesktopFileName(QStringLiteral("app.vemra.Vemra"));
  vemra::ui::applyDarkTheme(app);

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Вемра"));
  window.resize(1200, 760);
  auto* ctl = new vemra::ui::controller(&window, vemra::ui::baseDir());
  QObject::connect(&app, &QCoreApplication::aboutToQuit, ctl, [ctl] { ctl->closeCurrent(); });
  ctl->start();
  window.show();
  return app.exec();
}
