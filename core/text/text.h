#pragma once
// Unicode text helpers shared by the whole core: lower case, trimming and splitting.
// All text is UTF-8; bytes that are not valid UTF-8 pass through these helpers unchanged (the
// store makes them U+FFFD where it writes them).

#include <string>
#include <string_view>
#include <vector>

namespace vemra::text {

// Full Unicode lower-case mapping (root locale).
std::string ToLower(std::string_view s);
// The same into a buffer the caller reuses, for loops over many texts.
void ToLowerInto(std::string_view s, std::string& out);

// Writes every "ё" as "е", in place: search treats them as one letter, as Russian readers do. Both
// take two bytes, so nothing moves. Expects lower case.
void FoldYo(std::string& s);

// True for a code point with the Unicode White_Space property (the no-break space included).
bool IsSpace(char32_t c);

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

// Splits at runs of Unicode white space; blank text gives no words.
std::vector<std::string_view> Fields(std::string_view s);

// True when s is well-formed UTF-8.
bool IsValidUTF8(std::string_view s);
// s with every ill-formed piece of UTF-8 made U+FFFD, as every reader shows it: what is stored is
// what every copy ends up holding.
std::string ValidUTF8(std::string_view s);

}  // namespace vemra::text
