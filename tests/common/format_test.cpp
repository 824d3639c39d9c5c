/*
 * Runs fixed_decimals over a table of values and digit counts, one parameterised test per row, and
 * compares the whole text. The rows pin rounding of the value the double really holds, with ties
 * to even, as well as signed zero and the non-finite values.
 */
#include <limits>

#include <gtest/gtest.h>

#include "common/format.h"

namespace {

struct FixedCase {
    double value;
    int decimals;
    const char* text;
};

// Rounding may carry into a new digit, as 99.96 becomes 100.0, and large values are written out in
// full without an exponent.
const FixedCase fixed_cases[] = {
    // Exact binary ties go to the even digit.
    {0.0625, 3, "0.062"},
    {0.1875, 3, "0.188"},
    {1.25, 1, "1.2"},
    {1.75, 1, "1.8"},
    {0.25, 1, "0.2"},
    {0.5, 0, "0"},
    {1.5, 0, "2"},
    // Not ties in binary: 0.15, 0.35 and 2.675 lie a little below the midpoint, 0.45 above.
    {0.15, 1, "0.1"},
    {0.35, 1, "0.3"},
    {2.675, 2, "2.67"},
    {0.45, 1, "0.5"},
    {0.5, 1, "0.5"},
    {1.0, 1, "1.0"},
    {0.0, 3, "0.000"},
    {-0.0, 1, "-0.0"},
    {-1.25, 1, "-1.2"},
    {87.6543, 1, "87.7"},
    {99.96, 1, "100.0"},
    {1e20, 1, "100000000000000000000.0"},
    {std::numeric_limits<double>::max(), 0,
     "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
     "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
     "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
     "168738177180919299881250404026184124858368"},
    {std::numeric_limits<double>::infinity(), 1, "inf"},
    {-std::numeric_limits<double>::infinity(), 3, "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), 1, "nan"},
};

class Fixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(Fixed, Decimals) {
    const auto& c = GetParam();
    // The value is streamed on failure because a row has no name of its own.
    EXPECT_EQ(quellix::fixed_decimals(c.value, c.decimals), c.text) << c.value;
}

INSTANTIATE_TEST_SUITE_P(Table, Fixed, ::testing::ValuesIn(fixed_cases));

}  // namespace
