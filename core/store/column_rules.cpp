/*
 * Checks column keys and turns option lists into one text and back. Joining escapes nothing, so
 * the round trip holds only for options without the separator.
 */
#include "core/store/column_rules.h"

namespace vemra {

bool isColumnKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string joinOptions(const std::vector<std::string>& options, char separator) {
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    if (i) out += separator;
    out += options[i];
  }
  return out;
}

std::vector<std::string> splitOptions(std::string_view joined, char separator) {
  std::vector<std::string> out;
  if (joined.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t bar = joined.find(separator, start);
    // For the last piece `bar` is npos and substr takes the rest; "a||b" gives "a", "" and "b".
    out.emplace_back(joined.substr(start, bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace vemra
