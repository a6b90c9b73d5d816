#pragma once
// The JSON form of a product's attribute map, as kept in the `attrs` column.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/model.h"

namespace vemra {

// One JSON object of the present values; "{}" for an empty map. Fails, naming the column, when a
// number is not finite (JSON has no spelling for it).
Result<std::string> encodeAttrs(const AttrMap& attrs);

// One value as JSON text (a string, number, boolean or the raw JSON it came as).
Result<std::string> encodeValue(std::string_view key, const AttrValue& value);

// The deepest nesting of lists and objects in one value that decodeAttrs reads. The cloud client
// accepts no answer nested deeper, so every value received can be read back from the file.
inline constexpr int maxValueNesting = 256;

// Reads a JSON object into a map: strings become texts, numbers doubles, true/false booleans,
// null nothing, lists and objects raw JSON. Anything that is not one JSON object gives
// std::nullopt.
std::optional<AttrMap> decodeAttrs(std::string_view json);

// One member's value as decodeAttrsEach reads it. A text or raw JSON points into the reader's
// buffers or the JSON itself and lives until the next member.
struct AttrView {
  enum class Kind : uint8_t { Absent, Text, Number, Bool, Raw };
  Kind kind = Kind::Absent;
  double number = 0;
  bool yes = false;
  std::string_view text;
};

class AttrViewSink {
 public:
  virtual void member(std::string_view key, const AttrView& value) = 0;

 protected:
  ~AttrViewSink() = default;
};

// Reads a JSON object as decodeAttrs does, handing over each member in the order written (null as
// Absent, a repeated key again) instead of building a map. Returns false for anything that is not
// one JSON object; members before the fault have been handed over by then.
bool decodeAttrsEach(std::string_view json, AttrViewSink& sink);

// The bracket structure of a JSON text, read without parsing it: how deep lists and objects nest,
// and how many members the outer object has.
struct JsonShape {
  int deepest = 0;
  size_t outerMembers = 0;
};
JsonShape jsonShape(std::string_view json);

// The JSON path of one member; the key is quoted so that any key names exactly one member.
Result<std::string> memberPath(std::string_view key);

// Appends s as a JSON string literal.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace vemra
