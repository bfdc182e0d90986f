#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qiro::tmpl {

class Value;

/// An ordered sequence of values.
using List = std::vector<Value>;
/// Values under text keys; ranged over and written in ascending byte order of the keys.
using Map = std::map<std::string, Value, std::less<>>;

/// A record with named fields in a fixed order, as the handlers build them from their
/// structs (e.g. a User with ID, Login, PasswordHash, Salt, LastLogin).
struct Record {
    std::string TypeName; ///< shown in failure texts, e.g. "User"
    std::vector<std::pair<std::string, Value>> Fields;

    /// The field named \p name, or null when the record has none.
    const Value *field(std::string_view name) const;
};

/// An instant, printed in the process's local zone.
struct Time {
    std::chrono::system_clock::time_point At;
};

/// Markup trusted to be safe HTML (what "yield" returns); written unchanged in element text.
struct TrustedHtml {
    std::string Html;
};

/// The data a template sees. Containers are shared, so copies are cheap; a value never
/// changes once built.
class Value {
  public:
    enum class Kind { None, Bool, Int, Text, Time, List, Map, Record, Ref, Html };

    /// The none value (also what a none reference resolves to).
    Value() = default;
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : v_(i) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char *s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Time t) : v_(t) {}
    Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
    Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
    Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}
    Value(TrustedHtml h) : v_(std::move(h)) {}

    /// A reference to \p target; a null \p target is a none reference.
    static Value ref(std::shared_ptr<const Value> target) {
        Value v;
        v.v_ = Ref{std::move(target)};
        return v;
    }
    /// A time value for \p at.
    static Value time(std::chrono::system_clock::time_point at) { return Value(Time{at}); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNone() const { return kind() == Kind::None; }
    /// True for none and for a none reference.
    bool isNil() const;

    bool asBool() const { return std::get<bool>(v_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
    const std::string &asText() const { return std::get<std::string>(v_); }
    const Time &asTime() const { return std::get<Time>(v_); }
    const List &asList() const { return *std::get<ListPtr>(v_); }
    const Map &asMap() const { return *std::get<MapPtr>(v_); }
    const Record &asRecord() const { return *std::get<RecordPtr>(v_); }
    const TrustedHtml &asHtml() const { return std::get<TrustedHtml>(v_); }
    /// The referenced value; null for a none reference.
    const Value *target() const { return std::get<Ref>(v_).Target.get(); }

    /// Follows references: the value itself, the final target, or null at a none reference.
    const Value *resolve() const;

    /// The truth of the value: false, zero, empty text, an empty list or map and none
    /// (also a none reference) are false; everything else, every record included, is true.
    bool truth() const;

  private:
    struct Ref {
        std::shared_ptr<const Value> Target;
    };
    using ListPtr = std::shared_ptr<const List>;
    using MapPtr = std::shared_ptr<const Map>;
    using RecordPtr = std::shared_ptr<const Record>;
    // The order matches Kind.
    std::variant<std::monostate, bool, std::int64_t, std::string, Time, ListPtr, MapPtr, RecordPtr,
                 Ref, TrustedHtml>
        v_;
};

/// Appends the default text form of \p v: text unchanged, integers in decimal, true/false,
/// none and none references as "<nil>", time values as formatTime gives them, trusted
/// HTML as its markup, lists as "[a b]", maps as "map[k:v]", records as "{f1 f2}".
void appendText(std::string &out, const Value &v);

/// The time as "2014-10-01 13:05:00 +0900 JST" in the process's local zone: a "." and the
/// fraction of the second (trailing zeros dropped) only when it is not zero.
std::string formatTime(std::chrono::system_clock::time_point at);

/// The time as a reader wants it: "2014-10-01 13:05:00 JST", whole seconds in the
/// process's local zone and that zone's abbreviation (the template function "datetime").
std::string formatDatetime(std::chrono::system_clock::time_point at);

/// The time in RFC 3339 form in the local zone, e.g. "2014-10-01T13:05:00.5+09:00".
std::string formatTimeRfc3339(std::chrono::system_clock::time_point at);

/// The name of a kind, for failure texts ("text", "list", ...).
std::string_view kindName(Value::Kind k);

} // namespace qiro::tmpl
