/*
 * Plugs the template engine's failure kinds into std::error_code: a code holds the enumerator's
 * number and a reference to one shared category, which turns the number into a message.
 */
#include "tmpl/error.hpp"

namespace qiro::tmpl {

namespace {
class Category : public std::error_category {
  public:
    const char *name() const noexcept override { return "tmpl"; }
    std::string message(int ev) const override {
        switch (static_cast<Errc>(ev)) {
        case Errc::Read:
            return "template file cannot be read";
        case Errc::Parse:
            return "template does not parse";
        case Errc::Unescapable:
            return "template cannot be escaped safely";
        case Errc::MissingTemplate:
            return "no such template";
        case Errc::Execute:
            return "template failed to render";
        }
        // Reached for a number that is no enumerator, since an error_code can carry any int.
        return "unknown template failure";
    }
};
} // namespace

const std::error_category &category() {
    // Categories compare equal by address, so all codes must refer to this one instance.
    static const Category instance;
    return instance;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

} // namespace qiro::tmpl
