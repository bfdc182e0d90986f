#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qiro::http {

/// Header set of a request or an answer: ordered, names compared without regard to case.
using Fields = boost::beast::http::fields;

/// Where the bytes of a request body come from. The server's source sends
/// "100 Continue" before its first read when the client asked for it.
class BodySource {
  public:
    virtual ~BodySource() = default;
    /// Reads up to \p n bytes into \p buf. Returns 0 at the end of the body; on a
    /// failure sets \p ec and returns what was read before it.
    virtual std::size_t read(char *buf, std::size_t n, std::error_code &ec) = 0;
};

/// A body held in memory: for tests and for answers built inside the process.
class StringBodySource : public BodySource {
  public:
    explicit StringBodySource(std::string body) : body_(std::move(body)) {}
    std::size_t read(char *buf, std::size_t n, std::error_code &ec) override;

  private:
    std::string body_;
    std::size_t pos_ = 0;
};

/// One parsed HTTP request, as the server hands it to the pipeline.
struct Request {
    std::string Method;   ///< as sent, letter case kept
    std::string Target;   ///< the raw request target
    std::string Path;     ///< the decoded path, without the query
    std::string RawQuery; ///< the text after the first "?", escapes kept
    bool HasQuery = false;
    unsigned Version = 11; ///< 10 or 11
    Fields Headers;
    std::string PeerHost; ///< IPv4 dotted text, or IPv6 text without brackets
    std::uint16_t PeerPort = 0;
    BodySource *Body = nullptr; ///< null when the request has no body

    /// A header field whose name or value is too long for Fields (which holds at most
    /// 65533 bytes of each), kept beside them; Before counts the Fields entries that came
    /// before it in the head.
    struct LongField {
        std::size_t Before = 0;
        std::string Name;
        std::string Value;
    };
    /// The request's over-long header fields, in the order they came; usually none.
    std::vector<LongField> LongHeaders;

    /// The peer as "host:port", an IPv6 host in square brackets.
    std::string peerAddress() const;
    /// The value of the first header named \p name (in Headers or LongHeaders, whichever
    /// came first), or the empty text.
    std::string_view header(std::string_view name) const;
};

} // namespace qiro::http
