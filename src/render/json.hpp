#pragma once

#include "tmpl/value.hpp"

#include <string>
#include <system_error>

namespace qiro::render {

/// The failure kinds of the renderer layer.
enum class Errc {
    JsonTooDeep = 1, ///< a value nested deeper than the JSON writer follows
};

/// The error category of the renderer layer ("render").
const std::error_category &category();
std::error_code make_error_code(Errc e);

/// Values nested deeper than this (lists, maps, records, references) are not encoded.
inline constexpr int MaxJsonDepth = 1000;

/// Appends \p value to \p out as compact JSON: no white space; maps as objects with their
/// members in ascending byte order of the keys; lists as arrays (an empty list is []);
/// records as objects in field order; none and none references as null; integers in
/// decimal; text in quotation marks with '"' and '\\' preceded by '\\', line feed as \n,
/// carriage return as \r, every other byte below 0x20 as \u00 and two lowercase hex
/// digits, '<' '>' '&' as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and \u2029,
/// a byte that is not part of valid UTF-8 as \ufffd; time values as RFC 3339 text.
/// Returns Errc::JsonTooDeep, with \p out left as it was, for a value nested deeper than
/// MaxJsonDepth; values made of text, lists and maps of sane depth never fail.
std::error_code encodeJSON(const tmpl::Value &value, std::string &out);

} // namespace qiro::render

template <> struct std::is_error_code_enum<qiro::render::Errc> : std::true_type {};
