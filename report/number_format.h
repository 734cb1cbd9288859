#pragma once
// The reports' unit of time and their number forms, the forms made without
// the C runtime's printf or the stream's locale: the same text on every
// runtime and in every locale.
#include <cstddef>
#include <cstdint>
#include <string_view>

// Counter units as the reports' ticks: a tick is 16 counter units, the
// shift arithmetic, so a negative difference stays negative.
constexpr std::int64_t Ticks(std::int64_t cycles) { return cycles >> 4; }

// A formatted number; long enough for any of the forms below.
class NumberText {
 public:
  std::string_view View() const { return std::string_view(text_, size_); }
  operator std::string_view() const { return View(); }

 private:
  friend class NumberTextBuilder;
  char text_[64];
  std::size_t size_ = 0;
};

// Decimal, a minus sign for negative values, no grouping.
NumberText FormatInteger(std::int64_t value);
NumberText FormatUnsigned(std::uint64_t value);

// 16 upper-case hexadecimal digits, zero-filled, no prefix.
NumberText FormatAddress(std::uint64_t value);

// Lower-case hexadecimal without prefix or leading zeros.
NumberText FormatLowerHex(std::uint64_t value);

// The general form with 6 significant digits and no trailing zeros; below
// 1e-4 and from 1e6 on the exponent form, whose exponent has a sign and at
// least three digits, as the older Microsoft runtime prints it: 1e-006.
NumberText FormatGeneral(double value);

// Fixed form with exactly one digit after the decimal point.
NumberText FormatPercent(double value);
