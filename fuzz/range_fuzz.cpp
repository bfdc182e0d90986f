// The Range header's reading. Input: eight bytes of content size (little-endian; fewer
// mean a small size), then the header. Every range given back must lie inside the content
// and hold at least one byte; a failure gives back none.

#include "static_files/byte_ranges.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok, const char *what) {
    if (ok)
        return;
    std::fprintf(stderr, "range fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::uint64_t contentSize = 0;
    std::size_t used = size < 8 ? (size > 0 ? 1 : 0) : 8;
    for (std::size_t i = 0; i < used; ++i)
        contentSize |= std::uint64_t{data[i]} << (8 * i);
    std::string_view header(reinterpret_cast<const char *>(data + used), size - used);

    std::vector<qiro::static_files::ByteRange> ranges;
    std::error_code ec = qiro::static_files::parseRanges(header, contentSize, ranges);
    if (ec) {
        check(ranges.empty(), "ranges given back beside a failure");
        check(ec == qiro::static_files::RangeErrc::InvalidRange ||
                  ec == qiro::static_files::RangeErrc::NoOverlap,
              "unknown failure");
        return 0;
    }
    for (const auto &r : ranges) {
        check(r.Length > 0, "an empty range");
        check(r.Start < contentSize && r.Length <= contentSize - r.Start,
              "a range outside the content");
    }
    return 0;
}
