#include "admin/console.hpp"

#include "login/operator_text.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qiro::admin {

namespace {
class AdminCategory : public std::error_category {
  public:
    const char *name() const noexcept override { return "admin"; }
    std::string message(int ev) const override {
        switch (static_cast<Errc>(ev)) {
        case Errc::BadInput:
            return "bad input";
        case Errc::Store:
            return "database failure";
        case Errc::Refused:
            return "refused";
        }
        return "unknown admin failure";
    }
};
} // namespace

const std::error_category &category() {
    static const AdminCategory c;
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
    using namespace std::chrono;
    auto micros = floor<microseconds>(t.time_since_epoch()).count();
    auto secs = micros / 1000000;
    auto frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm local{};
    localtime_r(&tt, &local);
    char day[32], zone[8], buf[64];
    std::strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    std::snprintf(buf, sizeof buf, "%s.%06lld %s", day, static_cast<long long>(frac), zone);
    return buf;
}

} // namespace qiro::admin
