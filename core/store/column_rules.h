#pragma once
// Rules about columns shared by the store and the sync engine.

#include <string>
#include <string_view>
#include <vector>

namespace vemra {

// A key made or accepted here: lower-case Latin letters, digits and "_", at least one.
bool isColumnKey(std::string_view key);

// A new key for a column the user adds: unique on this computer, and across computers in practice.
std::string generatedColumnKey();

// Options are stored as one text joined with "|"; an empty text is no options.
std::string joinOptions(const std::vector<std::string>& options);
std::vector<std::string> splitOptions(std::string_view joined);

}  // namespace vemra
