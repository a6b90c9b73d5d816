#pragma once
// How much text one product may hold: the cloud service takes a row whole in one request, so a
// product that could never be sent is refused when it is written, with a message that names it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vemra {

// The name and the attributes as stored, in bytes; the rest of a synced record fits beside them.
inline constexpr size_t maxProductBytes = 900 * 1024;

// Why a product of that name was refused; `name` empty when the writer does not know it.
std::string ProductTooBigText(std::string_view name);

// Refuses, naming it, a product whose name and attributes (as stored) are too big. Writers that
// have both at hand check first, to name the product; the file checks every write anyway.
bool ProductTooBig(std::string_view name, size_t attrsBytes);

// The checks the file itself makes on every write of a product, by any writer.
std::vector<std::string> ProductSizeTriggersSQL();

}  // namespace vemra
