/*
 * Turns integers, addresses and doubles into short texts returned by value, so no result depends
 * on a shared buffer. Each formatter writes into a local NumberTextBuilder and hands Finish the
 * position behind its last character, from which the length follows. FormatPercent falls back on
 * FormatGeneral when the fixed form does not fit.
 */
#include "report/number_format.h"

#include <charconv>
#include <cstring>

class NumberTextBuilder {
 public:
  char* begin() { return text_.text_; }
  char* end() { return text_.text_ + sizeof(text_.text_); }
  NumberText Finish(const char* last) {
    // No terminating zero is written, so this length is the only end the text has.
    text_.size_ = static_cast<std::size_t>(last - text_.text_);
    return text_;
  }

 private:
  NumberText text_;
};

NumberText FormatInteger(std::int64_t value) {
  NumberTextBuilder out;
  return out.Finish(std::to_chars(out.begin(), out.end(), value).ptr);
}

NumberText FormatUnsigned(std::uint64_t value) {
  NumberTextBuilder out;
  return out.Finish(std::to_chars(out.begin(), out.end(), value).ptr);
}

NumberText FormatAddress(std::uint64_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  NumberTextBuilder out;
  char* p = out.begin();
  // Highest four bits first: 0x1A gives fourteen zeros, then 1A.
  for (int shift = 60; shift >= 0; shift -= 4) *p++ = kDigits[(value >> shift) & 0xF];
  return out.Finish(p);
}

NumberText FormatLowerHex(std::uint64_t value) {
  NumberTextBuilder out;
  return out.Finish(std::to_chars(out.begin(), out.end(), value, 16).ptr);
}

NumberText FormatGeneral(double value) {
  NumberTextBuilder out;
  char* last = std::to_chars(out.begin(), out.end(), value, std::chars_format::general, 6).ptr;
  // to_chars writes the exponent with at least two digits, as C99 does.
  char* e = static_cast<char*>(std::memchr(out.begin(), 'e', static_cast<std::size_t>(last - out.begin())));
  if (e != nullptr) {
    char* digits = e + 2;  // behind the sign
    const std::size_t count = static_cast<std::size_t>(last - digits);
    // 1e-06 has two exponent digits, so pad is 1 and they move right by one: 1e-006. An exponent
    // of 100 stays as it is.
    if (count < 3) {
      const std::size_t pad = 3 - count;
      std::memmove(digits + pad, digits, count);
      std::memset(digits, '0', pad);
      last += pad;
    }
  }
  return out.Finish(last);
}

NumberText FormatPercent(double value) {
  NumberTextBuilder out;
  const std::to_chars_result result =
      std::to_chars(out.begin(), out.end(), value, std::chars_format::fixed, 1);
  // Only a value far beyond any share of the counted time is too long for
  // the fixed form.
  if (result.ec != std::errc()) return FormatGeneral(value);
  return out.Finish(result.ptr);
}
