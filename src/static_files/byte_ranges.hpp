#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

namespace qiro::static_files {

/// Failures of reading a "Range" header.
enum class RangeErrc {
    InvalidRange = 1, ///< the header does not parse
    NoOverlap,        ///< it parses, but no range lies inside the content
};

/// The category of RangeErrc values ("static_files.range").
const std::error_category &rangeCategory();
std::error_code make_error_code(RangeErrc e);

/// One satisfiable byte range of the content: \p Length bytes from \p Start (Length > 0).
struct ByteRange {
    std::uint64_t Start = 0;
    std::uint64_t Length = 0;
};

/// Reads the "Range" header \p header for content of \p size bytes, "bytes" unit only: a
/// comma-separated list of first-last, first- or -suffix items with non-negative decimal
/// numbers (blanks around them allowed, empty list elements skipped). A last byte past the
/// end is cut to the end, a suffix longer than the content covers all of it; a range that
/// starts at or past the end, and a zero suffix, are left out. Puts the rest into \p out
/// in request order (on a failure \p out is left empty). An empty header gives no ranges and no
/// error. Returns RangeErrc::InvalidRange when the header does not parse (another unit, an item
/// without "-", a non-decimal number, a last byte before the first), and
/// RangeErrc::NoOverlap when it names ranges but none of them is satisfiable.
std::error_code parseRanges(std::string_view header, std::uint64_t size,
                            std::vector<ByteRange> &out);

} // namespace qiro::static_files

template <> struct std::is_error_code_enum<qiro::static_files::RangeErrc> : std::true_type {};
