#include "core/parse/brand_dictionary.h"

#include <unordered_map>

#include "core/text/text.h"

namespace vemra {
namespace {

// The file's text, generated at build time from core/parse/brands.txt.
constexpr std::string_view builtInText =
#include "brands.inc"
    ;

constexpr size_t shortestSpelling = 3;  // letters: shorter ones are ordinary words too often

size_t letters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  return n;
}

// Lower case with every run of white space made one space, as the reader sees a name.
std::string normalised(std::string_view s) {
  std::string lower = text::ToLower(text::TrimSpace(s));
  std::string out;
  for (std::string_view word : text::Fields(lower)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

BrandDictionary ReadBrandDictionary(std::string_view text) {
  BrandDictionary dictionary;
  std::unordered_map<std::string, size_t> taken;  // spelling -> line that took it
  size_t lineNumber = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;
    line = text::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto problem = [&](std::string why) {
      dictionary.problems.push_back("line " + std::to_string(lineNumber) + ": " + std::move(why));
    };
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      problem("no \":\" after the brand");
      continue;
    }
    BrandHouse house{.brand = std::string(text::TrimSpace(line.substr(0, colon))), .spellings = {}};
    if (house.brand.empty()) {
      problem("no brand before \":\"");
      continue;
    }
    auto add = [&](std::string_view raw) {
      std::string spelling = normalised(raw);
      if (spelling.empty()) return problem("an empty spelling");
      if (letters(spelling) < shortestSpelling) return problem("\"" + spelling + "\" is too short");
      auto [at, fresh] = taken.try_emplace(spelling, lineNumber);
      if (!fresh) return problem("\"" + spelling + "\" is already on line " + std::to_string(at->second));
      house.spellings.push_back(std::move(spelling));
    };
    add(house.brand);
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      add(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    if (!house.spellings.empty()) dictionary.houses.push_back(std::move(house));
  }
  return dictionary;
}

const BrandHouse* BrandDictionary::houseOf(std::string_view spelling) const {
  // A plain walk over a few thousand short texts: callers ask for a few words at a time.
  for (const BrandHouse& house : houses) {
    for (const std::string& s : house.spellings) {
      if (s == spelling) return &house;
    }
  }
  return nullptr;
}

const BrandDictionary& Brands() {
  static const BrandDictionary built = ReadBrandDictionary(builtInText);
  return built;
}

}  // namespace vemra
