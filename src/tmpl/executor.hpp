#pragma once

#include "tmpl/error.hpp"
#include "tmpl/program.hpp"
#include "tmpl/value.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qiro::tmpl {

/// A template function bound for one render: takes the evaluated arguments; returns
/// false with \p failure set when it fails.
using Function =
    std::function<bool(std::span<const Value> args, Value &result, std::string &failure)>;

/// One function made available to a render under a name declared in the set.
struct Binding {
    std::string_view Name;
    Function Fn;
};

/// Runs the prepared template \p program with \p data, appending to \p out. The bindings
/// belong to this call alone. A failure (Errc::Execute) names the template and line:col
/// of the failing action, e.g. "template: mypage:4:9: at <.LastLogin.IP>: can't select
/// field "IP" through a none reference"; what was appended before it stays in \p out.
Error execute(const Program &program, std::string &out, const Value &data,
              std::span<const Binding> bindings);

} // namespace qiro::tmpl
