#pragma once
// Where the program keeps its catalogues (catalogs/) and its configuration (vemra.json).

#include <QString>

namespace vemra::ui {

struct DataPlace {
  QString dir;    // holds catalogs/ and vemra.json
  bool portable;  // true: beside the executable; false: the user's data folder
};

// The executable's folder when a file can be created there (a portable copy, a folder on a USB
// stick, ./run's dist/bin); otherwise the user's data folder of the program
// (QStandardPaths::AppDataLocation, ~/.local/share/vemra), as for an installed program. A program
// under /usr is always an installed one.
DataPlace chooseDataPlace(const QString& exeDir);

// Whether dir is the executable's own folder, that is whether the program runs as a portable copy.
bool besideExecutable(const QString& dir);

// Whether a new file can be created in dir, found by creating one and removing it again.
bool acceptsNewFiles(const QString& dir);

}  // namespace vemra::ui
