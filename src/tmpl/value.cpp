/*
 * Answers questions about template values (nil, truth, record fields) and turns them into text.
 * appendText switches on the kind and calls itself for what containers and references hold,
 * handing instants to formatTime. The three time formatters share localParts, which splits an
 * instant into local calendar fields and a fraction, and each adds its own zone suffix. The typed
 * accessors throw std::bad_variant_access on the wrong kind, so kind() is tested before one is
 * used.
 */
#include "tmpl/value.hpp"

#include <cstdio>
#include <ctime>

namespace qiro::tmpl {

// A linear scan in field order, so the first of two equal names wins. The pointer leads into
// Fields and is valid only while the record lives.
const Value *Record::field(std::string_view name) const {
    for (const auto &[n, v] : Fields)
        if (n == name)
            return &v;
    return nullptr;
}

const Value *Value::resolve() const {
    const Value *v = this;
    // A chain of references is followed to its end; none stops it.
    while (v && v->kind() == Kind::Ref)
        v = v->target();
    return v;
}

// Null from resolve() means a none reference; isNone() also catches a reference whose final target
// is the none value.
bool Value::isNil() const {
    const Value *v = resolve();
    return !v || v->isNone();
}

bool Value::truth() const {
    switch (kind()) {
    case Kind::None:
        return false;
    case Kind::Bool:
        return asBool();
    case Kind::Int:
        return asInt() != 0;
    case Kind::Text:
        return !asText().empty();
    case Kind::Time:
        return true;
    case Kind::List:
        return !asList().empty();
    case Kind::Map:
        return !asMap().empty();
    case Kind::Record:
        return true;
    // Only the reference's own pointer counts, not what it points to: a reference to 0 or to empty
    // text is true. Callers wanting the target's truth must resolve() first.
    case Kind::Ref:
        return target() != nullptr;
    case Kind::Html:
        return !asHtml().Html.empty();
    }
    return false;
}

std::string_view kindName(Value::Kind k) {
    switch (k) {
    case Value::Kind::None:
        return "none";
    case Value::Kind::Bool:
        return "bool";
    case Value::Kind::Int:
        return "integer";
    case Value::Kind::Text:
        return "text";
    case Value::Kind::Time:
        return "time";
    case Value::Kind::List:
        return "list";
    case Value::Kind::Map:
        return "map";
    case Value::Kind::Record:
        return "record";
    case Value::Kind::Ref:
        return "reference";
    case Value::Kind::Html:
        return "HTML";
    }
    // Reached only by a number outside the enum. With no default label, compilers can warn when a
    // new kind is not handled above.
    return "?";
}

namespace {

// Nanos lies in 0 to 999999999 and counts forward from the whole second in Tm, also before 1970.
struct LocalParts {
    std::tm Tm{};
    long Nanos = 0;
};

LocalParts localParts(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
    // Floor division, so instants before 1970 keep a non-negative fraction.
    long long secs = ns / 1000000000;
    long long frac = ns % 1000000000;
    // Division truncates toward zero, so half a second before 1970 gives secs 0 and frac
    // -500000000; the correction makes that secs -1 and frac 500000000.
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    LocalParts p;
    std::time_t t = static_cast<std::time_t>(secs);
    localtime_r(&t, &p.Tm);
    p.Nanos = static_cast<long>(frac);
    return p;
}

// ".5" for half a second; nothing for a whole second.
void appendFraction(std::string &out, long nanos) {
    if (nanos == 0)
        return;
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09ld", nanos);
    std::string_view f(buf);
    // Stops at a non-zero digit, which exists because zero returned above: 5000000 becomes
    // ".005000000", then ".005".
    while (f.back() == '0')
        f.remove_suffix(1);
    out += f;
}

void appendDate(std::string &out, const std::tm &tm, char between) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, between, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out += buf;
}

} // namespace

std::string formatTime(std::chrono::system_clock::time_point at) {
    LocalParts p = localParts(at);
    std::string out;
    appendDate(out, p.Tm, ' ');
    appendFraction(out, p.Nanos);
    // Seconds east of UTC. The sign is taken before off is made positive, so that the division and
    // remainder work on a magnitude: -12600 gives '-', 3 hours and 210 % 60 = 30 minutes, written
    // "-0330".
    long off = p.Tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    char buf[48];
    std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", sign, off / 3600, (off / 60) % 60);
    out += buf;
    out += p.Tm.tm_zone ? p.Tm.tm_zone : "";
    return out;
}

std::string formatDatetime(std::chrono::system_clock::time_point at) {
    LocalParts p = localParts(at);
    std::string out;
    appendDate(out, p.Tm, ' ');
    out += ' ';
    out += p.Tm.tm_zone ? p.Tm.tm_zone : "";
    return out;
}

std::string formatTimeRfc3339(std::chrono::system_clock::time_point at) {
    LocalParts p = localParts(at);
    std::string out;
    appendDate(out, p.Tm, 'T');
    appendFraction(out, p.Nanos);
    long off = p.Tm.tm_gmtoff;
    // A zero offset is written as "Z" whatever the zone is called; otherwise 19800 becomes
    // "+05:30".
    if (off == 0) {
        out += 'Z';
        return out;
    }
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
    return out;
}

// Nothing is escaped or quoted here: text and markup come out alike, and a list of "a b" and "c"
// reads "[a b c]", just like a list of three.
void appendText(std::string &out, const Value &v) {
    switch (v.kind()) {
    case Value::Kind::None:
        out += "<nil>";
        return;
    case Value::Kind::Bool:
        out += v.asBool() ? "true" : "false";
        return;
    case Value::Kind::Int:
        out += std::to_string(v.asInt());
        return;
    case Value::Kind::Text:
        out += v.asText();
        return;
    case Value::Kind::Time:
        out += formatTime(v.asTime().At);
        return;
    case Value::Kind::Html:
        out += v.asHtml().Html;
        return;
    case Value::Kind::Ref:
        if (!v.target()) {
            out += "<nil>";
            return;
        }
        // One step at a time: a chain of references recurses until a value or a none reference
        // ends it.
        appendText(out, *v.target());
        return;
    case Value::Kind::List: {
        out += '[';
        bool first = true;
        for (const Value &e : v.asList()) {
            if (!first)
                out += ' ';
            first = false;
            appendText(out, e);
        }
        out += ']';
        return;
    }
    case Value::Kind::Map: {
        out += "map[";
        bool first = true;
        for (const auto &[k, e] : v.asMap()) {
            if (!first)
                out += ' ';
            first = false;
            out += k;
            out += ':';
            appendText(out, e);
        }
        out += ']';
        return;
    }
    case Value::Kind::Record: {
        out += '{';
        bool first = true;
        // Field names are dropped and only the order tells values apart: ID 1 and Login "bob" give
        // "{1 bob}".
        for (const auto &[k, e] : v.asRecord().Fields) {
            if (!first)
                out += ' ';
            first = false;
            appendText(out, e);
        }
        out += '}';
        return;
    }
    }
}

} // namespace qiro::tmpl
