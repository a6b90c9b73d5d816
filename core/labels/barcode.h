#pragma once
// Which barcode a product code is printed as: EAN-13 for a code of 12 or 13 digits (the check
// digit computed for 12, verified for 13), Code 128 for any other code of printable ASCII.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vemra::labels {

enum class Symbology { Ean13, Code128 };

struct BarcodePlan {
  Symbology symbology = Symbology::Code128;
  std::string data;  // what the bars encode and a scanner reads back: 13 digits for EAN-13
  // The quiet zones either side, in modules, that the symbology's standard asks for.
  int quietLeft = 10, quietRight = 10;
};

// The check digit of an EAN-13 whose first twelve digits are given.
char Ean13CheckDigit(std::string_view twelveDigits);

// Whether text is 13 digits whose last is their check digit.
bool IsValidEan13(std::string_view text);

// The barcode for a stored code (spaces around it ignored); an error with a sentence for the user
// when the code can't be printed as a barcode (no code, a wrong EAN-13 check digit, letters
// outside printable ASCII).
Result<BarcodePlan> PlanBarcode(std::string_view code);

// The bars of a barcode, in modules from its first bar (quiet zones not included), each as tall
// as the symbol: what a renderer draws as rectangles at any resolution.
struct Bars {
  struct Bar {
    double x, width;
  };
  std::vector<Bar> bars;
  int modules = 0;  // the symbol's width
};
// Encodes a planned barcode with zint; an error carries zint's own reason.
Result<Bars> EncodeBars(const BarcodePlan& plan);

// The narrowest bar a tag prints (a printer's dot and a scanner's reach), and the widest worth
// drawing (wider bars only take room), in millimetres.
inline constexpr double minModuleMM = 0.19, maxModuleMM = 0.4;

}  // namespace vemra::labels
