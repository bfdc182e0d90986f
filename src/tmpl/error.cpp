/*
 * Connects the template engine's Errc values to std::error_code: a constant table of texts feeds
 * one category object, which make_error_code pairs with the enumerator's number.
 */
#include "tmpl/error.hpp"

#include "text/failure.hpp"

namespace qiro::tmpl {

namespace {
constexpr text::ErrorText<Errc> Texts[] = {
    {Errc::Read, "template file cannot be read"},
    {Errc::Parse, "template does not parse"},
    {Errc::Unescapable, "template cannot be escaped safely"},
    {Errc::MissingTemplate, "no such template"},
    {Errc::Execute, "template failed to render"},
};
} // namespace

const std::error_category &category() {
    // Error codes compare categories by address, so one shared instance is needed.
    static constinit const text::ErrorCategory<Errc> instance{"tmpl", Texts,
                                                              "unknown template failure"};
    return instance;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

} // namespace qiro::tmpl
