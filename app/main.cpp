#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Вемра"));
  window.resize(1200, 760);
  window.show();
  return app.exec();
}
