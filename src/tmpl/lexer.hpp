#pragma once

#include "tmpl/token.hpp"

#include <string_view>
#include <vector>

namespace qiro::tmpl {

/// Splits a template text into tokens: Text runs and the contents of each action between
/// LeftDelim and RightDelim. "{{- " and " -}}" trim the white space beside them; comments
/// "{{/* ... */}}" produce no token. The last token is Eof, or Error at the first fault
/// (an unclosed action, comment or string, or a character that starts no token).
std::vector<Token> lex(std::string_view text);

} // namespace qiro::tmpl
