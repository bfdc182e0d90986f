#pragma once

#include "http/request.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiro::web {

/// The fields of a posted urlencoded form, in the order they came.
class Form {
  public:
    explicit Form(std::vector<std::pair<std::string, std::string>> fields)
        : fields_(std::move(fields)) {}

    /// The first value of field \p name, or the empty text.
    std::string field(std::string_view name) const;

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

/// Reads the request's body (at most 10 MiB) and parses it as a posted urlencoded form.
/// No fields when the method is not POST, PUT or PATCH, the type is not
/// application/x-www-form-urlencoded, or the body is too long or cannot be read. The body
/// is consumed: read the form once per request.
Form readForm(http::Request &request);

} // namespace qiro::web
