// Content sniffing: any bytes give a type, judged from the first 512 bytes alone.

#include "http/sniff.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::string type = qiro::http::sniffContentType(in);
    // A type that is empty, lacks its slash or holds a line break could not stand in a
    // Content-Type line.
    bool ok = !type.empty() && type.find_first_of("\r\n") == std::string::npos &&
              type.find('/') != std::string::npos;
    // Shorter inputs are their own prefix; a 600-byte one must keep its type when cut to 512.
    if (ok && size > 512)
        ok = qiro::http::sniffContentType(in.substr(0, 512)) == type;
    if (ok)
        return 0;
    std::fprintf(stderr, "sniff fuzz: unexpected type \"%s\"\n", type.c_str());
    std::abort();
}
