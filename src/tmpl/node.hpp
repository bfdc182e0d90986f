#pragma once

#include "tmpl/token.hpp"
#include "tmpl/value.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qiro::tmpl {

struct Pipeline;

/// The built-in functions, resolved when a template is parsed.
enum class Builtin { None, Not, And, Or, Eq, Ne, Lt, Le, Gt, Ge, Len, Index, Datetime };

/// One argument of a command: a term followed by an optional path of field names.
struct Operand {
    enum class Kind {
        Dot,      ///< "." (with Fields: ".A.B")
        Variable, ///< "$name" (with Fields: "$x.A")
        Constant, ///< a string, number, bool or nil
        Function, ///< a function called by name
        Sub,      ///< "(pipeline)" (with Fields: "(...).A")
    };
    Kind K = Kind::Dot;
    Pos Where;
    std::string Name;                ///< variable or function name
    Builtin Fn = Builtin::None;      ///< for a built-in function
    std::vector<std::string> Fields; ///< field path after the term, without the dots
    Value Constant;
    std::shared_ptr<Pipeline> Sub;
};

/// Operands separated by spaces; a command starting with a function calls it with the rest.
struct Command {
    Pos Where;
    std::vector<Operand> Args;
};

/// "[$x :=] command | command ...": each result is passed as the last argument of the
/// next command, which must then be a function call.
struct Pipeline {
    Pos Where;
    std::vector<std::string> Decls; ///< declared or assigned variables
    bool IsAssign = false;          ///< "=" rather than ":="
    std::vector<Command> Cmds;
    std::string Source; ///< the action's text, for failure texts
};

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

/// A node of a parsed template.
struct Node {
    enum class Kind {
        Text,     ///< Text holds the raw text
        Action,   ///< prints Pipe (or only declares variables)
        If,       ///< Pipe, List, Else
        Range,    ///< Pipe, List, Else
        With,     ///< Pipe, List, Else
        Template, ///< calls Text by name with Pipe (may be null) as data
    };
    Kind K = Kind::Text;
    Pos Where;
    std::string Text;
    std::shared_ptr<Pipeline> Pipe;
    NodeList List;
    NodeList Else;
};

/// One named template: its body.
struct Tree {
    std::string Name;
    std::string Origin; ///< the template whose text holds this definition
    Pos Where;          ///< where the definition starts in that text
    NodeList Root;

    /// True when the body holds nothing but white space (an empty definition, which
    /// never replaces a non-empty one).
    bool isEmpty() const;
};

} // namespace qiro::tmpl
