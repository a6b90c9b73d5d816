#include "core/store/product_size.h"

#include "core/text/text.h"

namespace vemra {

namespace {
constexpr std::string_view tooBigTail =
    "больше 900 КБ текста: такой не поместится в запрос к облаку. Сократите описание или заметку";
}

std::string ProductTooBigText(std::string_view name) {
  if (name.empty()) return "Товар " + std::string(tooBigTail);
  std::string shown(name.substr(0, 60));
  shown = text::ValidUTF8(shown);  // cut inside a letter: the cut letter is shown as U+FFFD
  if (shown.size() < name.size()) shown += "…";
  return "Товар «" + shown + "» " + std::string(tooBigTail);
}

bool ProductTooBig(std::string_view name, size_t attrsBytes) { return name.size() + attrsBytes > maxProductBytes; }

std::vector<std::string> ProductSizeTriggersSQL() {
  // Only writes made here (they leave the row to be sent): what arrives from the cloud is stored
  // whatever its size, or one big row would stop every later sync. A count of letters is at most
  // the count of bytes: the cheap test runs on every write, the exact one only on big rows.
  const std::string limit = std::to_string(maxProductBytes);
  const std::string check =
      " WHEN NEW.dirty=1 AND length(NEW.name) + length(NEW.attrs) > " + std::to_string(maxProductBytes / 4) +
      " BEGIN SELECT RAISE(ABORT, '" + ProductTooBigText("") +
      "') WHERE length(CAST(NEW.name AS BLOB)) + length(CAST(NEW.attrs AS BLOB)) > " + limit + "; END";
  return {"CREATE TRIGGER IF NOT EXISTS products_size_on_insert BEFORE INSERT ON products" + check,
          "CREATE TRIGGER IF NOT EXISTS products_size_on_update BEFORE UPDATE OF name, attrs ON products" + check};
}

}  // namespace vemra
