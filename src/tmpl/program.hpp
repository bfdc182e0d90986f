#pragma once

#include "tmpl/error.hpp"
#include "tmpl/escape.hpp"
#include "tmpl/html_context.hpp"
#include "tmpl/node.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qiro::tmpl {

struct Program;

/// One step of a prepared template: its text already transformed for its context, its
/// actions carrying their escaping, its template calls bound to the callee's variant.
struct Op {
    enum class Kind { Text, Print, If, Range, With, Call };
    Kind K = Kind::Text;
    Pos Where;
    std::string Text;                ///< Text: the bytes to write
    const Pipeline *Pipe = nullptr;  ///< Print, If, Range, With, Call (may be null)
    EscapePlan Plan;                 ///< Print
    std::vector<Op> Body;            ///< If, Range, With
    std::vector<Op> Else;            ///< If, Range, With
    const Program *Callee = nullptr; ///< Call
};

/// A template prepared for one start context.
struct Program {
    std::string Name;
    Context Start;
    Context End;
    std::vector<Op> Ops;
    Error Failure; ///< set when the template cannot be escaped safely in this context
    bool Done = false;
    bool Recursed = false; ///< met again while being prepared (a recursive call)
};

/// The templates of a set and their prepared variants, one per (name, start context).
class Programs {
  public:
    using Trees = std::map<std::string, std::shared_ptr<Tree>, std::less<>>;

    explicit Programs(const Trees &trees) : trees_(trees) {}

    /// The variant of template \p name for start context \p start, preparing it (and every
    /// template it calls) on first use; null when no such template exists. A variant that
    /// cannot be escaped safely carries its Failure (Errc::Unescapable).
    const Program *get(const std::string &name, const Context &start);

  private:
    Program *compile(const std::string &name, const Context &start);
    bool list(Program &p, const NodeList &nodes, Context &c, std::vector<Op> &ops);
    bool node(Program &p, const Node &n, Context &c, std::vector<Op> &ops);
    bool fail(Program &p, Pos where, const std::string &message);

    const Trees &trees_;
    std::map<std::pair<std::string, Context>, std::unique_ptr<Program>> cache_;
};

} // namespace qiro::tmpl
