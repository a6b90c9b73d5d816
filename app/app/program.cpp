#include "app/app/program.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QIcon>

#include "app/theme/dark_theme.h"
#include "vemra_version.h"

namespace vemra::ui {

QString versionText() {
  QString text = QStringLiteral(VEMRA_VERSION);
  if (const QString commit = QStringLiteral(VEMRA_COMMIT); !commit.isEmpty()) {
    text += QStringLiteral(" (git %1)").arg(commit);
  }
  return text;
}

bool loadQtTranslations(QCoreApplication& app) {
  // Qt's own texts (a text field's context menu, the standard buttons) in Russian, from the
  // system's translations of Qt.
  auto* qt = new QTranslator(&app);
  if (!qt->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete qt;
    return false;
  }
  QCoreApplication::installTranslator(qt);
  return true;
}

void prepareApplication(QApplication& app) {
  // The folder name of the user's data place (~/.local/share/vemra). No display name is set: Qt
  // would append it to every window title ("Вемра — Парфюм — Вемра").
  QApplication::setApplicationName(QStringLiteral("vemra"));
  QApplication::setApplicationVersion(QStringLiteral(VEMRA_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("app.vemra.Vemra"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/desktop/app.vemra.Vemra.svg")));
  loadQtTranslations(app);
  applyDarkTheme(app);
}

}  // namespace vemra::ui
