/*
 * Turns a "Range" header into start and length pairs clipped to the content size. parseRanges
 * splits the list at commas, trims each item and reads its numbers through parseDecimal, while
 * rangeCategory supplies the texts for its failures. A syntax error in one item rejects the whole
 * header, but an item that merely misses the content is skipped.
 */
#include "static_files/byte_ranges.hpp"

#include "text/decimal.hpp"
#include "text/failure.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace qiro::static_files {

namespace {

constexpr text::ErrorText<RangeErrc> Texts[] = {
    {RangeErrc::InvalidRange, "invalid range"},
    {RangeErrc::NoOverlap, "invalid range: failed to overlap"},
};

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Digits only: a sign, blanks inside or an overflowing value make the range invalid.
bool parseDecimal(std::string_view s, std::uint64_t &out) {
    return text::parseDigits(s, std::numeric_limits<std::int64_t>::max(), out);
}

} // namespace

const std::error_category &rangeCategory() {
    static constinit const text::ErrorCategory<RangeErrc> category{"static_files.range", Texts,
                                                                   "unknown range error"};
    return category;
}

std::error_code make_error_code(RangeErrc e) { return {static_cast<int>(e), rangeCategory()}; }

std::error_code parseRanges(std::string_view header, std::uint64_t size,
                            std::vector<ByteRange> &result) {
    result.clear();
    // Ranges gather here and reach the caller only on success, so an error in a later item leaves
    // the cleared result empty.
    std::vector<ByteRange> out;
    if (header.empty())
        return {};
    constexpr std::string_view Unit = "bytes=";
    if (!header.starts_with(Unit))
        return RangeErrc::InvalidRange;
    header.remove_prefix(Unit.size());

    bool unsatisfiable = false;
    while (true) {
        std::size_t comma = header.find(',');
        // In the last item comma is npos, and substr then takes all that is left.
        std::string_view item = trim(header.substr(0, comma));
        if (!item.empty()) {
            std::size_t dash = item.find('-');
            if (dash == std::string_view::npos)
                return RangeErrc::InvalidRange;
            std::string_view first = trim(item.substr(0, dash));
            std::string_view last = trim(item.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                std::uint64_t suffix = 0;
                if (!parseDecimal(last, suffix))
                    return RangeErrc::InvalidRange;
                // Capping the suffix at size keeps the subtraction below from wrapping: for 200
                // bytes, "-500" gives start 0 and length 200.
                r.Length = std::min(suffix, size);
                r.Start = size - r.Length;
            } else {
                std::uint64_t start = 0;
                if (!parseDecimal(first, start))
                    return RangeErrc::InvalidRange;
                // An open range such as "5-" keeps this end, the last byte; empty content has
                // none, and size - 1 would wrap.
                std::uint64_t end = size == 0 ? 0 : size - 1;
                if (!last.empty()) {
                    // Order is checked before clipping: for 100 bytes, "200-150" is invalid, while
                    // "200-300" is only unsatisfiable.
                    if (!parseDecimal(last, end) || end < start)
                        return RangeErrc::InvalidRange;
                    end = std::min(end, size == 0 ? 0 : size - 1);
                }
                // Passing this test means size is above 0 and the clipped end is not below start.
                // For 100 bytes, "90-200" ends at 99 and has length 10. Otherwise r keeps length
                // 0.
                if (start < size) {
                    r.Start = start;
                    r.Length = end - start + 1;
                }
            }
            // A range with no byte inside the content is left out; only when every one
            // is, the request as a whole cannot be satisfied.
            if (r.Length == 0)
                unsatisfiable = true;
            else
                out.push_back(r);
        }
        if (comma == std::string_view::npos)
            break;
        header.remove_prefix(comma + 1);
    }
    // A header with only empty elements, such as "bytes=,", sets no flag and succeeds with no
    // ranges.
    if (out.empty() && unsatisfiable)
        return RangeErrc::NoOverlap;
    result = std::move(out);
    return {};
}

} // namespace qiro::static_files
