/*
 * Builds metrics text by appending to a string the caller owns. Each sample line starts in head(),
 * which writes the name, the labels and the separating blank; the number and a line feed follow.
 * histogram() makes its bucket lines this way and leaves the totals to sample(). Output appears in
 * the order of the calls.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace qiro::metrics {

std::string formatValue(double v) {
    // Handled first because to_chars would spell these "nan" and "inf".
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    // Plain decimals in the usual range, so that a bucket's "le" reads as clients write
    // it ("0.0005", not "5e-04"); the exponent form only where decimals would be long.
    double magnitude = std::fabs(v);
    // Zero is named apart, since its magnitude lies below the lower limit. Plain text stays well
    // within the buffer: just above 1e-6 it takes at most a sign, "0.", five zeros and 17 digits,
    // 25 characters.
    bool plain = v == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    char buf[64];
    auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                           : std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? end : buf);
}

// An unescaped quote would end the value early and a line feed would end the sample line.
void appendLabelValue(std::string &out, std::string_view value) {
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    // Help text escapes backslash and line feed only.
    for (char c : help) {
        if (c == '\\')
            out_ += "\\\\";
        else if (c == '\n')
            out_ += "\\n";
        else
            out_ += c;
    }
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
}

void TextWriter::head(std::string_view name, std::initializer_list<Label> labels,
                      const Label *extra) {
    out_ += name;
    if (labels.size() == 0 && extra == nullptr) {
        out_ += ' ';
        return;
    }
    // The first label written opens the brace and later ones get a comma, whether they come from
    // labels or extra: method="GET" with an extra le="0.5" gives {method="GET",le="0.5"}.
    char sep = '{';
    auto one = [&](const Label &l) {
        out_ += sep;
        out_ += l.first;
        out_ += "=\"";
        appendLabelValue(out_, l.second);
        out_ += '"';
        sep = ',';
    };
    for (const Label &l : labels)
        one(l);
    if (extra)
        one(*extra);
    out_ += "} ";
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    head(name, labels);
    out_ += formatValue(value);
    out_ += '\n';
}

// Integers have their own overloads because a double cannot hold every value above 2^53 exactly.
void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
    head(name, labels);
    out_ += std::to_string(value);
    out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::int64_t value) {
    head(name, labels);
    out_ += std::to_string(value);
    out_ += '\n';
}

void TextWriter::histogram(std::string_view name, std::initializer_list<Label> labels,
                           const Histogram &h) {
    std::string series(name);
    series += "_bucket";
    // One pass over the buckets: the count is their sum, so _count and the +Inf bucket
    // always agree within one scrape.
    std::uint64_t cumulative = 0;
    // Bucket counts of 2, 3 and 1 are written as 2, 5 and 6. An index past the last bound is the
    // +Inf bucket.
    for (std::size_t i = 0; i < Histogram::Buckets; ++i) {
        cumulative += h.bucket(i);
        std::string le = i < LatencyBounds.size() ? formatValue(LatencyBounds[i]) : "+Inf";
        // Label holds only views, so le has to stay alive until head() has copied it out.
        Label bound{"le", le};
        head(series, labels, &bound);
        out_ += std::to_string(cumulative);
        out_ += '\n';
    }
    series.assign(name).append("_sum");
    // The sum is kept in nanoseconds and written in seconds: 1500000000 becomes 1.5.
    sample(series, labels, static_cast<double>(h.sumNanos()) / 1e9);
    series.assign(name).append("_count");
    sample(series, labels, cumulative);
}

} // namespace qiro::metrics
