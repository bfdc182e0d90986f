#include "http/request.hpp"

#include <algorithm>
#include <cstring>

namespace qiro::http {

std::size_t StringBodySource::read(char *buf, std::size_t n, std::error_code &ec) {
    ec.clear();
    std::size_t take = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, take);
    pos_ += take;
    return take;
}

std::string Request::peerAddress() const {
    if (PeerHost.find(':') != std::string::npos)
        return "[" + PeerHost + "]:" + std::to_string(PeerPort);
    return PeerHost + ":" + std::to_string(PeerPort);
}

std::string_view Request::header(std::string_view name) const {
    auto it = Headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == Headers.end())
        return {};
    auto v = it->value();
    return {v.data(), v.size()};
}

} // namespace qiro::http
