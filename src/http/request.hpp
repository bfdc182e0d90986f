#pragma once

#include "http/fields_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qiro::http {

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

/// A Fields of its own on the heap, copied and moved with its owner, so that a type can
/// hold a header set while its header only declares Fields. Never empty: a box moved
/// from holds an empty header set.
class FieldsBox {
  public:
    FieldsBox();
    ~FieldsBox();
    FieldsBox(const FieldsBox &other);
    FieldsBox(FieldsBox &&other);
    FieldsBox &operator=(const FieldsBox &other);
    FieldsBox &operator=(FieldsBox &&other);

    Fields &get() { return *fields_; }
    const Fields &get() const { return *fields_; }

  private:
    std::unique_ptr<Fields> fields_;
};

/// \p host and \p port as "host:port", an IPv6 host (one holding a colon) in square
/// brackets.
std::string peerAddressText(std::string_view host, std::uint16_t port);

/// One parsed HTTP request, as the server hands it to the pipeline.
struct Request {
    std::string Method;   ///< as sent, letter case kept
    std::string Target;   ///< the raw request target
    std::string Path;     ///< the decoded path, without the query
    std::string RawQuery; ///< the text after the first "?", escapes kept
    bool HasQuery = false;
    unsigned Version = 11; ///< 10 or 11
    std::string PeerHost;  ///< IPv4 dotted text, or IPv6 text without brackets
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

    /// The request's header fields (include http/fields.hpp to use them).
    Fields &headers() { return headers_.get(); }
    const Fields &headers() const { return headers_.get(); }

    /// The peer as "host:port", an IPv6 host in square brackets (peerAddressText).
    std::string peerAddress() const;
    /// The value of the first header named \p name (in Headers or LongHeaders, whichever
    /// came first), or the empty text.
    std::string_view header(std::string_view name) const;

  private:
    FieldsBox headers_;
};

} // namespace qiro::http
