#pragma once

// The complete header set type, for the code that reads or changes header fields.
// Declarations that only name it (http/request.hpp, http/response_writer.hpp) do without
// Beast's header, which most translation units then need not compile.

#include "http/fields_fwd.hpp"

#include <boost/beast/http/fields.hpp>

static_assert(std::is_same_v<qiro::http::Fields, boost::beast::http::fields>,
              "http/fields_fwd.hpp must name Beast's own header set");
