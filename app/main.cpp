/*
 * Answers a lone --version or any --help on the command line, and otherwise builds the main window
 * and its controller over the data folder that chooseDataPlace returns. The event loop then runs
 * until quitting, when the window's place is recorded and the open catalogue is closed.
 */
#include <QApplication>
#include <QMainWindow>
#include <cstdio>
#include <cstring>

#include "app/app/controller.h"
#include "app/app/data_place.h"
#include "app/app/program.h"

namespace {

constexpr const char* kUsage =
    "Использование: vemra [--help | --version] [параметры Qt]\n"
    "\n"
    "Вемра — список товаров для небольших продавцов: каталог в одном файле, группы-вкладки,\n"
    "колонки с типами, коды товаров и облако, которое держит каталог одинаковым на нескольких\n"
    "компьютерах.\n"
    "\n"
    "Параметры:\n"
    "  -h, --help     показать эту справку и выйти\n"
    "  --version      показать версию и выйти\n"
    "\n"
    "Остальные параметры передаются библиотеке Qt, например -platform xcb.\n"
    "Каталоги и настройки хранятся рядом с программой, если в её папку можно писать и она не\n"
    "установлена в /usr (переносная копия), иначе в папке пользователя; где именно — в «О программе».\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before the application object exists, so they work without a display.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vemra %s\n", vemra::ui::versionText().toUtf8().constData());
    return 0;
  }
  // Help is found at any position, so "vemra -platform xcb --help" prints it, while the version
  // test above needs it to be the sole argument.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  QApplication app(argc, argv);
  vemra::ui::prepareApplication(app);

  // Declared after app, so it is destroyed first: widgets must not outlive the QApplication.
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Вемра"));
  auto place = vemra::ui::chooseDataPlace(vemra::ui::baseDir());
  auto* ctl = new vemra::ui::Controller(&window, place.dir);
  ctl->placeWindow();
  // The signal comes as the event loop ends, while window still exists and its place can be read.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, ctl, [ctl] {
    ctl->rememberWindowPlace();
    ctl->closeCurrent();  // waits for the configuration's writes too
  });
  ctl->start();
  window.show();
  return app.exec();
}
