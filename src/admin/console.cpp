#include "admin/console.hpp"

#include "text/failure.hpp"

#include "login/operator_text.hpp"

#include <unistd.h>

namespace qiro::admin {

namespace {
constexpr text::ErrorText<Errc> Texts[] = {
    {Errc::BadInput, "bad input"},
    {Errc::Store, "database failure"},
    {Errc::Refused, "refused"},
};
} // namespace

const std::error_category &category() {
    static constinit const text::ErrorCategory<Errc> c{"admin", Texts, "unknown admin failure"};
    return c;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

Outcome storeFailure(const store::Error &err) {
    if (err == store::Errc::ConnectFailed)
        return failure(Errc::Store, "cannot reach the database: " + err.Message);
    return failure(Errc::Store, "database failure: " + err.Message);
}

void Console::print(std::string_view text) const { std::fwrite(text.data(), 1, text.size(), Out); }

bool Console::inTerminal() const { return ::isatty(::fileno(In)) == 1; }

bool Console::outTerminal() const { return ::isatty(::fileno(Out)) == 1; }

std::string printable(std::string_view text) { return login::shownText(text); }

} // namespace qiro::admin
