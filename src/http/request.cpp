/*
 * Gives access to a request's parts: a body served from a string, an owning box around the header
 * set, the peer's address text and header lookup. Lookup joins two stores, the ordinary header set
 * and the list of long fields, and picks between them by position in the head.
 */
#include "http/request.hpp"

#include "http/fields.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qiro::http {

std::size_t StringBodySource::read(char *buf, std::size_t n, std::error_code &ec) {
    ec.clear();
    // At the end of the body take is 0, so the caller sees a read of 0 bytes with no error.
    std::size_t take = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, take);
    pos_ += take;
    return take;
}

FieldsBox::FieldsBox() : fields_(std::make_unique<Fields>()) {}
FieldsBox::~FieldsBox() = default;
FieldsBox::FieldsBox(const FieldsBox &other) : fields_(std::make_unique<Fields>(*other.fields_)) {}
// Moves the contents into a new header set rather than taking the pointer, so the moved-from box
// still owns one and can be used. The move assignment swaps pointers for the same reason.
FieldsBox::FieldsBox(FieldsBox &&other)
    : fields_(std::make_unique<Fields>(std::move(*other.fields_))) {}

FieldsBox &FieldsBox::operator=(const FieldsBox &other) {
    *fields_ = *other.fields_;
    return *this;
}

FieldsBox &FieldsBox::operator=(FieldsBox &&other) {
    fields_.swap(other.fields_);
    return *this;
}

std::string peerAddressText(std::string_view host, std::uint16_t port) {
    std::string text;
    if (host.find(':') != std::string_view::npos)
        text.append("[").append(host).append("]");
    else
        text.append(host);
    return text.append(":").append(std::to_string(port));
}

std::string Request::peerAddress() const { return peerAddressText(PeerHost, PeerPort); }

std::string_view Request::header(std::string_view name) const {
    boost::beast::string_view key(name.data(), name.size());
    const LongField *longer = nullptr;
    for (const auto &f : LongHeaders) {
        if (boost::beast::iequals(f.Name, key)) {
            longer = &f;
            break;
        }
    }
    auto it = headers().find(key);
    if (it == headers().end())
        return longer ? std::string_view(longer->Value) : std::string_view();
    // Both hold the name: the one that came first in the head wins.
    if (longer && static_cast<std::size_t>(std::distance(headers().begin(), it)) >= longer->Before)
        return longer->Value;
    auto v = it->value();
    // The view points into the stored header, so it lasts only while that field stays unchanged.
    return {v.data(), v.size()};
}

} // namespace qiro::http
