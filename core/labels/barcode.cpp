#include "core/labels/barcode.h"

#include <zint.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/text/text.h"

namespace vemra::labels {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The longest code a tag has room for as Code 128; longer ones are refused rather than drawn
// too thin to scan.
constexpr size_t code128MaxLength = 48;

}  // namespace

char Ean13CheckDigit(std::string_view twelveDigits) {
  int sum = 0;
  for (size_t i = 0; i < twelveDigits.size() && i < 12; ++i) {
    int d = twelveDigits[i] - '0';
    sum += i % 2 == 0 ? d : 3 * d;  // weights 1, 3, 1, 3… from the left
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

bool IsValidEan13(std::string_view text) {
  return text.size() == 13 && allDigits(text) && Ean13CheckDigit(text.substr(0, 12)) == text[12];
}

Result<BarcodePlan> PlanBarcode(std::string_view code) {
  std::string_view c = text::TrimSpace(code);
  if (c.empty()) return fail("у товара нет кода");
  if (allDigits(c) && (c.size() == 12 || c.size() == 13)) {
    char check = Ean13CheckDigit(c.substr(0, 12));
    if (c.size() == 13 && c[12] != check) {
      return fail("код " + std::string(c) + ": неверная контрольная цифра штрихкода EAN-13 (последней должна быть " +
                  std::string(1, check) + ")");
    }
    return BarcodePlan{.symbology = Symbology::Ean13, .data = std::string(c.substr(0, 12)) + check,
                       .quietLeft = 11, .quietRight = 7};
  }
  if (!std::ranges::all_of(c, [](char ch) { return ch >= 0x20 && ch <= 0x7e; })) {
    return fail("код «" + std::string(c) +
                "»: в штрихкоде Code 128 могут быть только латинские буквы, цифры и знаки");
  }
  if (c.size() > code128MaxLength) {
    return fail("код «" + std::string(c) + "» слишком длинный для штрихкода (больше " +
                std::to_string(code128MaxLength) + " знаков)");
  }
  return BarcodePlan{.symbology = Symbology::Code128, .data = std::string(c), .quietLeft = 10, .quietRight = 10};
}

Result<Bars> EncodeBars(const BarcodePlan& plan) {
  std::unique_ptr<zint_symbol, decltype(&ZBarcode_Delete)> symbol(ZBarcode_Create(), &ZBarcode_Delete);
  if (!symbol) return fail("штрихкод: не хватило памяти");
  symbol->symbology = plan.symbology == Symbology::Ean13 ? BARCODE_EANX : BARCODE_CODE128;
  symbol->input_mode = DATA_MODE;
  symbol->show_hrt = 0;  // the digits are drawn by the tag, in its own font
  symbol->output_options = BARCODE_NO_QUIET_ZONES;  // the tag keeps the quiet zones clear itself
  int done = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(plan.data.data()),
                             static_cast<int>(plan.data.size()));
  if (done >= ZINT_ERROR) return fail("штрихкод «" + plan.data + "»: " + symbol->errtxt);
  if (ZBarcode_Buffer_Vector(symbol.get(), 0) >= ZINT_ERROR || !symbol->vector || symbol->width <= 0) {
    return fail("штрихкод «" + plan.data + "»: " + symbol->errtxt);
  }
  // Both symbologies begin and end with a bar, so the bars span exactly the symbol's modules.
  double left = 1e300, right = -1e300;
  for (auto* r = symbol->vector->rectangles; r; r = r->next) {
    left = std::min<double>(left, r->x);
    right = std::max<double>(right, r->x + r->width);
  }
  Bars out;
  out.modules = symbol->width;
  if (!(right > left)) return fail("штрихкод «" + plan.data + "»: пустой");
  double unit = (right - left) / symbol->width;
  for (auto* r = symbol->vector->rectangles; r; r = r->next) {
    double x = (r->x - left) / unit, w = r->width / unit;
    // A bar broken into pieces (a guard bar drawn taller) is drawn once.
    if (!out.bars.empty() && std::abs(out.bars.back().x - x) < 1e-6) continue;
    out.bars.push_back({x, w});
  }
  std::ranges::sort(out.bars, {}, &Bars::Bar::x);
  return out;
}

}  // namespace vemra::labels
