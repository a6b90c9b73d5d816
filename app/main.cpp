#include <QApplication>
#include <QMainWindow>
#include <cstdio>
#include <cstring>

#include "app/app/controller.h"
#include "app/app/data_place.h"
#include "app/app/program.h"

int main(int argc, char** argv) {
  // Answered before the application object exists, so it works without a display.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vemra %s\n", vemra::ui::versionText().toUtf8().constData());
    return 0;
  }
  QApplication app(argc, argv);
  vemra::ui::prepareApplication(app);

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Вемра"));
  window.resize(1200, 760);
  auto place = vemra::ui::chooseDataPlace(vemra::ui::baseDir());
  auto* ctl = new vemra::ui::Controller(&window, place.dir);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, ctl, [ctl] { ctl->closeCurrent(); });
  ctl->start();
  window.show();
  return app.exec();
}
