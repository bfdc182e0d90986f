#pragma once

// The Prometheus text exposition format, version 0.0.4: a "# HELP" and a "# TYPE" line
// per metric family, then one "name{label="value",...} number" line per sample.

#include "metrics/instruments.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qiro::metrics {

/// The Content-Type of a scrape's answer.
inline constexpr std::string_view TextContentType = "text/plain; version=0.0.4; charset=utf-8";

/// One label of a sample: its name and its value (any bytes; escaped when written).
using Label = std::pair<std::string_view, std::string_view>;

/// Appends families and samples to a text buffer. The caller writes each family's
/// samples right after its family() line, as the format asks.
class TextWriter {
  public:
    explicit TextWriter(std::string &out) : out_(out) {}

    /// The HELP and TYPE lines of \p name; \p type is "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    /// One sample line.
    void sample(std::string_view name, std::initializer_list<Label> labels, double value);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
    /// The samples of one histogram: cumulative name_bucket lines with "le", then name_sum
    /// in seconds and name_count.
    void histogram(std::string_view name, std::initializer_list<Label> labels, const Histogram &h);

  private:
    void head(std::string_view name, std::initializer_list<Label> labels,
              const Label *extra = nullptr);
    std::string &out_;
};

/// \p v as the format writes a number: the shortest text that reads back as \p v,
/// "+Inf", "-Inf" or "NaN".
std::string formatValue(double v);

/// Appends \p value with backslash, double quote and line feed escaped, as a label value.
void appendLabelValue(std::string &out, std::string_view value);

} // namespace qiro::metrics
