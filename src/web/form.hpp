#pragma once

#include "http/request.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

/// The most bytes of a body that readForm reads: 10 MiB.
inline constexpr std::size_t MaxFormBytes = 10 * 1024 * 1024;

/// Reads the request's body (at most MaxFormBytes) and parses it as a posted urlencoded
/// form. No fields when the method is not POST, PUT or PATCH, the type is not
/// application/x-www-form-urlencoded, or the body is too long or cannot be read. The body
/// is consumed: read the form once per request.
Form readForm(http::Request &request);

/// Lowers the most bytes of \p request's body that readForm takes to \p maxBytes, for as
/// long as it lives: a longer body then gives no fields, as one over MaxFormBytes does,
/// and the rest of it is left to the connection, as that one's is. The request's own body
/// source is back in place when it ends.
class FormLimit {
  public:
    FormLimit(http::Request &request, std::size_t maxBytes);
    ~FormLimit() { request_.Body = inner_; }
    FormLimit(const FormLimit &) = delete;
    FormLimit &operator=(const FormLimit &) = delete;

  private:
    // Passes the reads on, and fails the one that takes the count past the limit.
    class CappedBody : public http::BodySource {
      public:
        CappedBody(http::BodySource &inner, std::size_t maxBytes)
            : inner_(inner), left_(maxBytes) {}
        std::size_t read(char *buf, std::size_t n, std::error_code &ec) override;

      private:
        http::BodySource &inner_;
        std::size_t left_;
    };

    http::Request &request_;
    http::BodySource *inner_;
    std::optional<CappedBody> capped_;
};

} // namespace qiro::web
