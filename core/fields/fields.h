#pragma once
// Column types, the preset column sets of a new group, and the conversion between typed text and
// stored values. Pure functions, safe on any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/model.h"

namespace vemra {

// One column type as offered by the column dialog, in display order.
struct FieldTypeChoice {
  std::string_view code;
  std::string_view label;
};
const std::vector<FieldTypeChoice>& FieldTypeChoices();

// A new list of the starting columns for a preset code ("perfume"/"example", or the default set).
std::vector<Field> PresetFields(std::string_view preset);

// The value to store for typed text in a column of this type.
AttrValue ParseValue(std::string_view text, const Field& field);

// Whether the text reads as a value of the column's type: a number column takes numbers, a yes/no
// column yes and no words, any column the empty text. Typing stores a misfit anyway (as text, or
// as no); a paste leaves the cell as it was and names the misfit.
bool ValueFits(std::string_view text, const Field& field);

// The text shown for a stored value.
std::string FormatValue(const AttrValue& value);

// Reads a number written the way people type it: spaces ignored, comma as decimal point.
// Gives {value, true}, or {0, false} when the text is not a finite number.
std::pair<double, bool> parseNum(std::string_view text);

// Whether the text means "yes".
bool isTrue(std::string_view text);
// Whether the text means "no".
bool isFalse(std::string_view text);

}  // namespace vemra
