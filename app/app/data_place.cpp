#include "app/app/data_place.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryFile>

#include "app/app/controller.h"

namespace vemra::ui {

bool acceptsNewFiles(const QString& dir) {
  // Permission bits alone don't answer it: root passes them everywhere but still can't write to a
  // read-only file system, and ACLs or security modules may refuse what the bits allow.
  QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".vemra-probe-XXXXXX")));
  return probe.open();  // removed again when probe goes out of scope
}

DataPlace chooseDataPlace(const QString& exeDir) {
  // A program installed into the system's folders is never portable, even for root, who could
  // write there: catalogues among the system's files would be lost to a package removal.
  const QString canonical = QDir(exeDir).canonicalPath();
  const bool systemInstall = canonical.startsWith(QStringLiteral("/usr/"));
  if (!systemInstall && acceptsNewFiles(exeDir)) return {exeDir, true};
  return {QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), false};
}

bool besideExecutable(const QString& dir) { return QDir(dir) == QDir(baseDir()); }

}  // namespace vemra::ui
