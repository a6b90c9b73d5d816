// Reading the stored attribute JSON from arbitrary bytes. Checks: decodeAttrs never crashes or
// recurses without bound; when it gives a map, the map holds no absent value and no non-finite
// number, encodeAttrs writes it, and the written text reads back as an equal map and is written
// again unchanged.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/store/attrs_json.h"
#include "fuzz/check.h"

using namespace vemra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto attrs = decodeAttrs(json);
  if (!attrs) return 0;
  for (const auto& [key, value] : *attrs) {
    FUZZ_CHECK(!IsAbsent(value));
    if (const double* d = std::get_if<double>(&value)) FUZZ_CHECK(std::isfinite(*d));
  }
  auto encoded = encodeAttrs(*attrs);
  FUZZ_CHECK(encoded);
  auto back = decodeAttrs(*encoded);
  FUZZ_CHECK(back);
  FUZZ_CHECK(*back == *attrs);
  auto again = encodeAttrs(*back);
  FUZZ_CHECK(again && *again == *encoded);
  return 0;
}
