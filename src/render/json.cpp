#include "render/json.hpp"

#include "text/failure.hpp"
#include "tmpl/escape.hpp"

namespace qiro::render {

namespace {
static_assert(MaxJsonDepth == 1000, "the message of JsonTooDeep names the depth");
constexpr text::ErrorText<Errc> Texts[] = {
    {Errc::JsonTooDeep, "json: value nested deeper than 1000 levels"},
};
} // namespace

const std::error_category &category() {
    static constinit const text::ErrorCategory<Errc> instance{"render", Texts,
                                                              "unknown render failure"};
    return instance;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

std::error_code encodeJSON(const tmpl::Value &value, std::string &out) {
    // The template engine's JavaScript escaper writes the same literals, so both share
    // one encoder and a string reads the same in a script and in the report.
    std::size_t before = out.size();
    if (!tmpl::appendJsonValue(out, value, MaxJsonDepth)) {
        out.resize(before);
        return Errc::JsonTooDeep;
    }
    return {};
}

} // namespace qiro::render
