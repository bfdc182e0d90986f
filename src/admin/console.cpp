/*
 * Gives the subcommands their shared ways to report and to show things: the error category behind
 * Outcome codes, raw output and terminal tests on the configured streams, and text forms for
 * untrusted strings and times.
 */
#include "admin/console.hpp"

#include "text/failure.hpp"

#include "login/operator_text.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>

namespace qiro::admin {

namespace {
constexpr text::ErrorText<Errc> Texts[] = {
    {Errc::BadInput, "bad input"},
    {Errc::Store, "database failure"},
    {Errc::Refused, "refused"},
};
} // namespace

const std::error_category &category() {
    // One static object for the whole program, because error codes are equal only when they refer
    // to the same category object.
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

std::string shownTime(store::Time t) {
    // The store's text of the time, its fraction padded to six digits, then the zone.
    std::string out = store::formatTime(t);
    // Pads the fraction to a fixed width: ".1182" has four digits and becomes ".118200", while a
    // time without a fraction gets a dot and six zeros.
    std::size_t dot = out.find('.');
    if (dot == std::string::npos) {
        dot = out.size();
        out += '.';
    }
    out.append(6 - (out.size() - dot - 1), '0');
    // The offset is looked up for this very moment, so times on either side of a clock change show
    // different zones.
    std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm local{};
    localtime_r(&secs, &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);
    return out + " " + zone;
}

} // namespace qiro::admin
