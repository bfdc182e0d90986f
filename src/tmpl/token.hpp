#pragma once

#include <string>

namespace qiro::tmpl {

/// A place in a template text: line and column, both counted from 1 (columns in bytes).
struct Pos {
    int Line = 1;
    int Col = 1;
};

/// The kinds of token the lexer produces.
enum class TokenKind {
    Text,       ///< text outside actions, already trimmed by "{{-" / "-}}"
    LeftDelim,  ///< "{{"
    RightDelim, ///< "}}"
    Keyword,    ///< if, else, end, range, with, define, template, block
    Identifier, ///< a function name
    Field,      ///< ".Name" (one step; a path is several adjacent Field tokens)
    Dot,        ///< "."
    Variable,   ///< "$" or "$name"
    String,     ///< a quoted or raw string; Text holds the decoded value
    Number,     ///< a decimal integer, optionally signed
    Bool,       ///< true or false
    Nil,        ///< nil
    Pipe,       ///< "|"
    LeftParen,  ///< "("
    RightParen, ///< ")"
    Declare,    ///< ":="
    Assign,     ///< "="
    Comma,      ///< ","
    Eof,        ///< end of the text
    Error,      ///< a lexing failure; Text holds the message
};

/// One token with its place in the text.
struct Token {
    TokenKind Kind = TokenKind::Eof;
    std::string Text;
    Pos Where;
    /// True when white space separates this token from the previous one in the action.
    bool SpaceBefore = false;
};

} // namespace qiro::tmpl
