#pragma once
// The perfume houses the name reader knows and the spellings sellers type for them. The list is
// core/parse/brands.txt, compiled into the program: nothing is read from disk at run time.

#include <string>
#include <string_view>
#include <vector>

namespace vemra {

struct BrandHouse {
  std::string brand;                   // as the brand column shows it: "Yves Saint Laurent"
  std::vector<std::string> spellings;  // lower case, words single-spaced; the brand's own first
};

struct BrandDictionary {
  std::vector<BrandHouse> houses;  // in the file's order, which settles ties between spellings
  // Lines that could not be taken whole, each as "line N: why"; what could be read is kept.
  std::vector<std::string> problems;

  // The house that has this spelling (lower case, single-spaced), or null.
  const BrandHouse* houseOf(std::string_view spelling) const;
};

// Reads the dictionary's text form: one house a line, "Brand: spelling, spelling, ...", blank
// lines and lines starting with "#" skipped. A spelling shorter than three letters or one that is
// already taken is left out and reported.
BrandDictionary ReadBrandDictionary(std::string_view text);

// The dictionary built into the program, read once on first use.
const BrandDictionary& Brands();

}  // namespace vemra
