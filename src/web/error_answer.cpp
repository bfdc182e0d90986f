/*
 * Sends a plain-text error in wire order: the content type is set before the head that carries it,
 * then the body.
 */
#include "web/error_answer.hpp"

#include "http/fields.hpp"

#include <string>

namespace qiro::web {

void errorAnswer(TrackedResponse &response, int status, std::string_view text) {
    response.headers().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    response.sendHead(status);
    std::string body(text);
    body += '\n';
    response.sendBody(body);
}

} // namespace qiro::web
