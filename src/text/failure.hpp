#pragma once

// The one shape of failure every layer answers with: an error code of the layer's own
// enum and category, the detail a person reads beside it, and a value or a failure.

#include <cassert>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace qiro::text {

/// One row of an ErrorCategory's table: an enumerator and the text message() gives it.
template <class E> struct ErrorText {
    E Value;
    std::string_view Text;
};

/// An error category defined by a table: name() answers the name it was made with,
/// message() the text of the enumerator whose value it is given, and the unknown text for
/// any other value. A layer keeps its table in a constexpr array and the category in a
/// function-local `static constinit`, made before anything runs, and hands out its address.
template <class E> class ErrorCategory final : public std::error_category {
    static_assert(std::is_enum_v<E>);

  public:
    constexpr ErrorCategory(const char *name, std::span<const ErrorText<E>> texts,
                            std::string_view unknown)
        : name_(name), texts_(texts), unknown_(unknown) {}

    const char *name() const noexcept override { return name_; }
    std::string message(int value) const override {
        for (const ErrorText<E> &t : texts_) {
            if (static_cast<int>(t.Value) == value)
                return std::string(t.Text);
        }
        return std::string(unknown_);
    }

  private:
    const char *name_;
    std::span<const ErrorText<E>> texts_;
    std::string_view unknown_;
};

/// An outcome: no code on success; else the code, and the detail that explains this
/// occurrence (the server's text, the template and line:col), shown beside the code's
/// own message. Layers that know more about a failure extend it.
struct Failure {
    std::error_code Code;
    std::string Message;

    explicit operator bool() const { return static_cast<bool>(Code); }
    /// Whether the code is \p e of its layer's enum (never true on success).
    template <class E>
    requires std::is_error_code_enum_v<E>
    bool operator==(E e) const { return Code == std::error_code(e); }
};

/// A value, or the failure that stopped it from being made. \p F is the layer's failure:
/// Failure, an extension of it, or one of its shape (true when set); a Result made from a
/// failure must be given one that is set.
template <class T, class F = Failure> class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(F failure) : failure_(std::move(failure)) { assert(failure_); }

    /// Whether the value is there (and the failure empty).
    bool ok() const { return value_.has_value(); }
    /// The value; only when ok().
    T &value() {
        assert(ok());
        return *value_;
    }
    const T &value() const {
        assert(ok());
        return *value_;
    }
    /// The failure; empty when ok().
    const F &failure() const { return failure_; }

  private:
    std::optional<T> value_;
    F failure_;
};

} // namespace qiro::text
