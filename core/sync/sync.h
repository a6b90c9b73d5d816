#pragma once
// Linking a catalogue with the cloud. Sync, UploadToCloud and PendingCount are operations of
// Store (core/store/store.h), each run carried out by a SyncEngine (core/sync/engine.h);
// downloading makes a new catalogue file.

#include <string>

#include "core/cloud/cloud.h"
#include "core/store/store.h"

namespace vemra {

// Downloads a cloud catalogue into a new file in `directory` (named after the catalogue, made
// free) and gives its path. A failed download leaves no file behind.
Result<std::string> DownloadFromCloud(const Cloud& cloud, const std::string& directory, const CloudCatalog& catalog,
                                      const ProgressFn& progress);

}  // namespace vemra
