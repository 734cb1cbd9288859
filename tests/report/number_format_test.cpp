// The number forms of the reports, the same on every runtime: integers,
// addresses, the general floating form with its three-digit exponent, and
// one-decimal percentages.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "report/number_format.h"

namespace {

TEST(NumberFormat, Integers) {
  EXPECT_EQ(FormatInteger(0).View(), "0");
  EXPECT_EQ(FormatInteger(-42).View(), "-42");
  EXPECT_EQ(FormatInteger(1234567890123).View(), "1234567890123");  // no grouping
  EXPECT_EQ(FormatInteger(std::numeric_limits<std::int64_t>::min()).View(), "-9223372036854775808");
  EXPECT_EQ(FormatUnsigned(std::numeric_limits<std::uint64_t>::max()).View(), "18446744073709551615");
}

TEST(NumberFormat, AddressesAreSixteenUpperCaseDigits) {
  EXPECT_EQ(FormatAddress(0).View(), "0000000000000000");
  EXPECT_EQ(FormatAddress(0x400000).View(), "0000000000400000");
  EXPECT_EQ(FormatAddress(0x7FFA1B2C0000).View(), "00007FFA1B2C0000");
  EXPECT_EQ(FormatAddress(~std::uint64_t{0}).View(), "FFFFFFFFFFFFFFFF");
}

TEST(NumberFormat, DisplacementsAreLowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(FormatLowerHex(0x1A).View(), "1a");
  EXPECT_EQ(FormatLowerHex(0x1).View(), "1");
  EXPECT_EQ(FormatLowerHex(0xABCDEF0123).View(), "abcdef0123");
}

TEST(NumberFormat, GeneralForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {0.5, "0.5"},
      {100.0, "100"},                   // no trailing zeros or point
      {3.14159265, "3.14159"},          // six significant digits
      {0.0064, "0.0064"},
      {0.0001, "0.0001"},               // exponent -4: still fixed
      {0.00012345678, "0.000123457"},
      {123456.0, "123456"},             // exponent 5: still fixed
      {1e-6, "1e-006"},                 // three exponent digits
      {0.00001, "1e-005"},
      {-2.5e-7, "-2.5e-007"},
      {1e6, "1e+006"},
      {1234567.0, "1.23457e+006"},
      {999999.5, "1e+006"},             // rounds up into the exponent form
      {1e-100, "1e-100"},
      {1.5e300, "1.5e+300"},
      {-0.01, "-0.01"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatGeneral(c.value).View(), c.text) << c.value;
}

TEST(NumberFormat, PercentHasExactlyOneDecimal) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {100.0, "100.0"},
      {33.3833333, "33.4"},
      {0.05, "0.1"},  // the double nearest 0.05 lies above it
      {0.0499999, "0.0"},
      {-3.46, "-3.5"},
      {1e20, "100000000000000000000.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatPercent(c.value).View(), c.text) << c.value;
}

}  // namespace
