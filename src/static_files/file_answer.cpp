#include "static_files/file_answer.hpp"

#include "http/fields.hpp"
#include "http/sniff.hpp"
#include "static_files/byte_ranges.hpp"
#include "static_files/extension_table.hpp"
#include "text/hex.hpp"
#include "text/time_text.hpp"
#include "web/error_answer.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace qiro::static_files {

namespace field = boost::beast::http;

namespace {

// The first up to 512 bytes, read by position so the file offset plays no part.
bool readHead(int fd, std::string &out) {
    char buf[512];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.assign(buf, got);
    return true;
}

// 30 random bytes in hex, as long a boundary as a multipart writer usually makes, so that
// it is practically never part of the content.
std::string makeBoundary() {
    unsigned char bytes[30];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        std::random_device rd;
        for (auto &b : bytes)
            b = static_cast<unsigned char>(rd());
    }
    return text::toHex(bytes, sizeof bytes);
}

std::string contentRange(const ByteRange &r, std::uint64_t size) {
    return "bytes " + std::to_string(r.Start) + "-" + std::to_string(r.Start + r.Length - 1) + "/" +
           std::to_string(size);
}

// True when the answer is not modified since the request's If-Modified-Since. The
// header holds whole seconds while the file time has nanoseconds, so "not modified"
// means earlier than the given date plus one second.
bool notModifiedSince(const http::Request &req, const struct stat &st) {
    std::string_view ims = req.header("If-Modified-Since");
    std::time_t since = 0;
    if (ims.empty() || !text::parseHttpDate(ims, since))
        return false;
    return st.st_mtim.tv_sec <= since;
}

// Sends \p len bytes from \p start: from the held copy when there is one, else from the
// file; the error of the write, if any.
std::error_code sendRange(web::TrackedResponse &res, int fd, const HeldContent *held,
                          std::uint64_t start, std::uint64_t len) {
    if (held != nullptr)
        return res.sendBody(std::string_view(held->Bytes).substr(start, len)).second;
    return res.sendFile(fd, start, len).second;
}

// Streams several ranges as a multipart/byteranges body: each part's head, its bytes,
// and the closing delimiter. Stops at the first failing write: the client is gone or the
// file cannot be read, and the server ends the connection.
void sendParts(web::TrackedResponse &res, int fd, const HeldContent *held,
               const std::vector<ByteRange> &ranges, const std::vector<std::string> &heads,
               const std::string &closing) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (res.sendBody(heads[i]).second)
            return;
        if (sendRange(res, fd, held, ranges[i].Start, ranges[i].Length))
            return;
    }
    res.sendBody(closing);
}

} // namespace

void serveFile(web::RequestContext &ctx, std::string_view name, int fd, const struct stat &st,
               const HeldContent *held) {
    web::TrackedResponse &res = ctx.response();
    const http::Request &req = ctx.request();
    http::Fields &headers = res.headers();

    // A file time of zero is the file system's "unknown"; it is neither compared nor sent.
    if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0) {
        if (notModifiedSince(req, st)) {
            headers.erase(field::field::content_type);
            headers.erase(field::field::content_length);
            res.sendHead(304);
            return;
        }
        headers.set(field::field::last_modified, held != nullptr
                                                     ? held->LastModified
                                                     : text::formatHttpDate(st.st_mtim.tv_sec));
    }

    // No entity tag is made, so an If-Range validator can never match the current file
    // and the whole file is sent instead of the ranges.
    std::string_view rangeHeader = req.header("Range");
    if (!req.header("If-Range").empty())
        rangeHeader = {};

    std::string ctype;
    if (auto it = headers.find(field::field::content_type); it != headers.end()) {
        ctype = std::string(it->value());
    } else {
        ctype = typeByExtension(extensionOf(name));
        if (ctype.empty() && held != nullptr)
            ctype = held->SniffedType;
        if (ctype.empty()) {
            std::string head;
            if (!readHead(fd, head)) {
                web::errorAnswer(res, 500, "seeker can't seek");
                return;
            }
            ctype = http::sniffContentType(head);
        }
        headers.set(field::field::content_type, ctype);
    }

    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::vector<ByteRange> ranges;
    if (std::error_code ec = parseRanges(rangeHeader, size, ranges)) {
        if (ec == RangeErrc::NoOverlap)
            headers.set(field::field::content_range, "bytes */" + std::to_string(size));
        web::errorAnswer(res, 416, "invalid range");
        return;
    }
    // Ranges that together ask for more than the file are taken for a broken or hostile
    // client: the whole file is sent once instead.
    std::uint64_t total = 0;
    for (const ByteRange &r : ranges) {
        total += r.Length;
        if (total > size) {
            ranges.clear();
            break;
        }
    }

    int status = 200;
    std::uint64_t sendStart = 0;
    std::uint64_t sendLength = size;
    std::vector<std::string> partHeads;
    std::string closing;
    if (ranges.size() == 1) {
        status = 206;
        sendStart = ranges[0].Start;
        sendLength = ranges[0].Length;
        headers.set(field::field::content_range, contentRange(ranges[0], size));
    } else if (ranges.size() > 1) {
        status = 206;
        std::string boundary = makeBoundary();
        sendLength = 0;
        partHeads.reserve(ranges.size());
        for (const ByteRange &r : ranges) {
            std::string head = partHeads.empty() ? "--" : "\r\n--";
            head += boundary;
            head += "\r\nContent-Range: " + contentRange(r, size);
            head += "\r\nContent-Type: " + ctype + "\r\n\r\n";
            sendLength += head.size() + r.Length;
            partHeads.push_back(std::move(head));
        }
        closing = "\r\n--" + boundary + "--\r\n";
        sendLength += closing.size();
        headers.set(field::field::content_type, "multipart/byteranges; boundary=" + boundary);
    }

    headers.set(field::field::accept_ranges, "bytes");
    if (headers.find(field::field::content_encoding) == headers.end())
        headers.set(field::field::content_length, std::to_string(sendLength));
    res.sendHead(status);
    if (req.Method == "HEAD")
        return;
    if (!partHeads.empty()) {
        sendParts(res, fd, held, ranges, partHeads, closing);
        return;
    }
    if (sendLength > 0)
        sendRange(res, fd, held, sendStart, sendLength);
}

} // namespace qiro::static_files
