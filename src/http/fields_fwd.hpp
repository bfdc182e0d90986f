#pragma once

#include <memory>

namespace boost::beast::http {
template <class Allocator> class basic_fields;
} // namespace boost::beast::http

namespace qiro::http {

/// Header set of a request or an answer: ordered, names compared without regard to case.
/// Beast's boost::beast::http::fields, declared here only; include http/fields.hpp to use it.
using Fields = boost::beast::http::basic_fields<std::allocator<char>>;

} // namespace qiro::http
