// Resource quantities ("500m", "1Gi", "1e3") with the Kubernetes parser, its error texts and its
// canonical text form.
//
// A quantity is an exact decimal value with a format (decimal SI suffixes, binary SI suffixes or a
// decimal exponent). Values that need more than nine decimal places are rounded up (away from zero)
// to the next nano unit and magnitudes above 2^63-1 are capped there, as the reference parser does;
// values written with at most 18 digits keep every digit. The canonical text moves all factors of
// ten into a suffix that is a multiple of three ("0.5" → "500m", "1024Mi" → "1Gi", "1.5e3" →
// "1500"); a text that is already canonical is kept as it was read (so "+1Ki" stays "+1Ki").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apis/record/json.h"
#include "utils/error/error.h"

namespace tessaly::meta::v1 {

// 128-bit integers hold every value the parser makes in nano units (up to 2^63-1 units).
__extension__ typedef __int128 QuantityInt;

class Quantity {
 public:
  enum class Format : std::uint8_t { kDecimalExponent, kBinarySI, kDecimalSI };

  // Zero, decimal SI.
  Quantity() = default;

  // The errors of Parse: the text does not have the form of a quantity, its number cannot be read,
  // or its suffix is unknown.
  static const Error ErrFormatWrong;
  static const Error ErrNumeric;
  static const Error ErrSuffix;
  static Result<Quantity> Parse(std::string_view text);
  // value × 10^scale, written in `format`.
  static Quantity FromScaled(std::int64_t value, std::int32_t scale,
                             Format format = Format::kDecimalSI);

  // The canonical text ("0" for zero).
  std::string String() const;
  Format GetFormat() const noexcept { return format_; }
  bool IsZero() const noexcept { return unscaled_ == 0; }
  // -1, 0 or 1.
  int Sign() const noexcept { return unscaled_ < 0 ? -1 : unscaled_ > 0 ? 1 : 0; }

  // Equal values in the same format with the same text.
  friend bool operator==(const Quantity& a, const Quantity& b) noexcept {
    return a.format_ == b.format_ && a.String() == b.String();
  }

 private:
  // value = unscaled_ × 10^exponent_
  QuantityInt unscaled_ = 0;
  std::int64_t exponent_ = 0;
  Format format_ = Format::kDecimalSI;
  std::string text_;  // the text read when it is canonical already
};

}  // namespace tessaly::meta::v1

namespace tessaly::record::json {
// A JSON string (or bare number) parsed as a quantity; null leaves zero; written as its text.
template <>
struct Codec<meta::v1::Quantity> {
  static bool Read(Reader& r, meta::v1::Quantity& v);
  static void Write(Writer& w, const meta::v1::Quantity& v);
};
}  // namespace tessaly::record::json
