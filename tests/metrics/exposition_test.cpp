/*
 * Checks the text form in which metrics are written out: how numbers read, what is escaped in help
 * and label values, and which lines a histogram turns into. The tests call formatValue directly or
 * let a TextWriter append to a string of their own, then compare the whole result byte for byte.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qiro::metrics {
namespace {

TEST(Exposition, NumbersReadBackExactly) {
    struct Case {
        double Value;
        const char *Text;
    };
    // The long value needs all 17 of its digits to read back as the same double, so a fixed short
    // precision would fail here.
    const Case cases[] = {
        {0, "0"},
        {1, "1"},
        {0.0005, "0.0005"},
        {2.5, "2.5"},
        {1797799958.0105028, "1797799958.0105028"},
        {1e-7, "1e-07"},
        {1e21, "1e+21"},
        {-3.25, "-3.25"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatValue(c.Value), c.Text);
}

TEST(Exposition, LabelValuesAndHelpAreEscaped) {
    std::string out;
    TextWriter w(out);
    w.family("x_total", "counter", "a \\ b\nc \"d\"");
    // In a label value the quote, the newline and the backslash each gain a backslash while the
    // brace stays. In the help text above, quotes stay bare.
    w.sample("x_total", {{"ip", "1.2.3.4\"}\n\\"}, {"route", "index"}}, std::uint64_t{3});
    w.sample("y", {}, std::int64_t{-2});
    EXPECT_EQ(out, "# HELP x_total a \\\\ b\\nc \"d\"\n"
                   "# TYPE x_total counter\n"
                   "x_total{ip=\"1.2.3.4\\\"}\\n\\\\\",route=\"index\"} 3\n"
                   "y -2\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeAndEndAtTheCount) {
    Histogram h;
    h.observe(std::chrono::microseconds(100)); // first bucket
    h.observe(std::chrono::milliseconds(3));   // 0.005
    h.observe(std::chrono::milliseconds(3));
    h.observe(std::chrono::seconds(60)); // +Inf only
    std::string out;
    TextWriter(out).histogram("t_seconds", {{"route", "login"}}, h);
    std::string expected;
    // Each entry counts everything at or below its bound: 1 from 100 microseconds, 3 once both 3
    // ms values fit under 0.005, and 4 only at +Inf.
    const char *cumulative[] = {"1", "1", "1", "3", "3", "3", "3", "3",
                                "3", "3", "3", "3", "3", "3", "4"};
    const char *bounds[] = {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                            "0.25",   "0.5",   "1",      "2.5",   "5",    "10",    "+Inf"};
    for (std::size_t i = 0; i < Histogram::Buckets; ++i)
        expected += std::string("t_seconds_bucket{route=\"login\",le=\"") + bounds[i] + "\"} " +
                    cumulative[i] + "\n";
    // The sum is in seconds: 0.0001 + 0.003 + 0.003 + 60 = 60.0061.
    expected += "t_seconds_sum{route=\"login\"} 60.0061\nt_seconds_count{route=\"login\"} 4\n";
    EXPECT_EQ(out, expected);
}

} // namespace
} // namespace qiro::metrics
