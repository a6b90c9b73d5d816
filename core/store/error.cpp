/*
 * Escapes a text into a double-quoted, one-line form for messages.
 */
#include "core/store/error.h"

#include <cstdio>

namespace vemra {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned, so that bytes of UTF-8 letters, 0x80 and up, pass through unchanged; as
  // negative chars they would count as below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vemra
