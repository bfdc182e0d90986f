#include "tmpl/parser.hpp"

#include "tmpl/lexer.hpp"

#include <charconv>

namespace qiro::tmpl {

// One node of any other kind makes the body count as filled, even an action that prints nothing. A
// body without nodes is empty.
bool Tree::isEmpty() const {
    for (const auto &n : Root) {
        if (n->K != Node::Kind::Text)
            return false;
        for (char c : n->Text)
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return false;
    }
    return true;
}

namespace {

// None means the name is not built in. operand() tests this first and asks the caller's predicate
// only on None, so a built-in name wins over a caller's function of the same name.
Builtin builtinNamed(std::string_view name) {
    static const std::pair<std::string_view, Builtin> table[] = {
        {"not", Builtin::Not}, {"and", Builtin::And}, {"or", Builtin::Or},      {"eq", Builtin::Eq},
        {"ne", Builtin::Ne},   {"lt", Builtin::Lt},   {"le", Builtin::Le},      {"gt", Builtin::Gt},
        {"ge", Builtin::Ge},   {"len", Builtin::Len}, {"index", Builtin::Index},
        {"datetime", Builtin::Datetime}};
    for (const auto &[n, b] : table)
        if (n == name)
            return b;
    return Builtin::None;
}

// What ended a node list. For End and Else the whole action has been consumed; for ElseIf only the
// words "else if" have, and the condition is still to be read.
enum class Stop { Eof, End, Else, ElseIf };

class Parser {
  public:
    Parser(std::string_view name, std::vector<Token> tokens,
           const std::function<bool(std::string_view)> &isFunction)
        : name_(name), toks_(std::move(tokens)), isFunction_(isFunction) {}

    Parsed run() {
        auto main = std::make_shared<Tree>();
        main->Name = name_;
        main->Origin = name_;
        trees_.push_back(main);
        vars_.push_back("$");
        Stop stop;
        main->Root = list(stop, 0);
        if (!failed_ && stop != Stop::Eof)
            fail(last_, "unexpected {{end}} or {{else}}");
        if (failed_)
            return std::move(error_);
        return std::move(trees_);
    }

  private:
    const Token &peek(std::size_t ahead = 0) const {
        // Clamped to the final token, so looking ahead near the end sees Eof or Error again
        // instead of running off the list.
        std::size_t k = std::min(i_ + ahead, toks_.size() - 1);
        return toks_[k];
    }
    // Never moves past the final token. The reference stays good after the step because the token
    // list is not changed during parsing, which lets callers go on using a token they have taken.
    const Token &take() {
        last_ = peek().Where;
        const Token &t = peek();
        if (i_ < toks_.size() - 1)
            ++i_;
        return t;
    }

    // Keeps the first failure only. Outer levels may report again while unwinding, and that must
    // not replace the real cause.
    void fail(Pos where, const std::string &message) {
        if (failed_)
            return;
        failed_ = true;
        error_ = makeError(Errc::Parse, "template: " + name_ + ":" + std::to_string(where.Line) +
                                            ":" + std::to_string(where.Col) + ": " + message);
    }

    static std::string describe(const Token &t) {
        switch (t.Kind) {
        case TokenKind::Eof:
            return "end of text";
        case TokenKind::Error:
            return t.Text;
        case TokenKind::String:
            return "\"" + t.Text + "\"";
        default:
            return "\"" + t.Text + "\"";
        }
    }

    bool expect(TokenKind k, const char *context) {
        const Token &t = peek();
        // Checked before the kind, so that the lexer's own message is reported rather than an
        // unexpected token.
        if (t.Kind == TokenKind::Error) {
            fail(t.Where, t.Text);
            return false;
        }
        if (t.Kind != k) {
            fail(t.Where, "unexpected " + describe(t) + " in " + context);
            return false;
        }
        take();
        return true;
    }

    // Reads nodes until Eof, "end" or "else" and leaves it to the caller to judge the ending. The
    // depth is 0 for the main body and grows by one for each nested body; define and block depend
    // on it. When a helper returns null the failed flag is already set, so the "continue" after it
    // ends the loop.
    NodeList list(Stop &stop, int depth) {
        NodeList out;
        stop = Stop::Eof;
        while (!failed_) {
            const Token &t = peek();
            if (t.Kind == TokenKind::Eof)
                return out;
            if (t.Kind == TokenKind::Error) {
                fail(t.Where, t.Text);
                return out;
            }
            if (t.Kind == TokenKind::Text) {
                take();
                // Comments split the text; joined again, the text reads as the author wrote it.
                if (!out.empty() && out.back()->K == Node::Kind::Text) {
                    // Also joins the text on both sides of a define, which adds no node here. The
                    // joined node keeps the position of its first piece.
                    out.back()->Text += t.Text;
                    continue;
                }
                auto n = std::make_unique<Node>();
                n->K = Node::Kind::Text;
                n->Where = t.Where;
                n->Text = t.Text;
                out.push_back(std::move(n));
                continue;
            }
            // Between actions the lexer produces only Text, LeftDelim, Eof and Error, and the
            // other three are handled above.
            Pos open = take().Where; // LeftDelim
            const Token &k = peek();
            if (k.Kind != TokenKind::Keyword) {
                if (auto n = action(open))
                    out.push_back(std::move(n));
                continue;
            }
            take();
            if (k.Text == "end") {
                stop = Stop::End;
                expect(TokenKind::RightDelim, "end");
                return out;
            }
            if (k.Text == "else") {
                // Stops before the condition, because control() reads it as the start of a nested
                // "if".
                if (peek().Kind == TokenKind::Keyword && peek().Text == "if") {
                    take();
                    stop = Stop::ElseIf;
                    return out;
                }
                stop = Stop::Else;
                expect(TokenKind::RightDelim, "else");
                return out;
            }
            if (k.Text == "if" || k.Text == "range" || k.Text == "with") {
                Node::Kind kind = k.Text == "if"      ? Node::Kind::If
                                  : k.Text == "range" ? Node::Kind::Range
                                                      : Node::Kind::With;
                if (auto n = control(kind, open, k.Text, depth))
                    out.push_back(std::move(n));
                continue;
            }
            if (k.Text == "define") {
                if (depth > 0) {
                    fail(open, "define is only allowed at the top level of a template");
                    return out;
                }
                define(open, depth);
                continue;
            }
            if (k.Text == "template" || k.Text == "block") {
                if (auto n = templateCall(open, k.Text == "block", depth))
                    out.push_back(std::move(n));
                continue;
            }
            fail(k.Where, "unexpected " + describe(k));
        }
        return out;
    }

    // Variables declared here stay in scope after the action, until the enclosing control() or
    // body() cuts the stack back.
    std::unique_ptr<Node> action(Pos open) {
        auto n = std::make_unique<Node>();
        n->K = Node::Kind::Action;
        n->Where = open;
        n->Pipe = pipeline("command", true, false);
        if (!n->Pipe || !expect(TokenKind::RightDelim, "command"))
            return nullptr;
        return n;
    }

    // Parses if, range and with from the pipeline to the matching {{end}}. Variables of the
    // pipeline are visible in both branches, those of a branch only there. For "{{if $x :=
    // .A}}{{$y := 1}}{{else}}" in a fresh scope, mark is 1 and inner 2; the stack reaches 3 in the
    // first branch, returns to 2 for the else branch and to 1 after the end.
    std::unique_ptr<Node> control(Node::Kind kind, Pos open, const std::string &word, int depth) {
        std::size_t mark = vars_.size();
        auto n = std::make_unique<Node>();
        n->K = kind;
        n->Where = open;
        n->Pipe = pipeline(word.c_str(), true, kind == Node::Kind::Range);
        if (!n->Pipe || !expect(TokenKind::RightDelim, word.c_str()))
            return nullptr;
        std::size_t inner = vars_.size();
        Stop stop;
        n->List = list(stop, depth + 1);
        vars_.resize(inner);
        if (failed_)
            return nullptr;
        if (stop == Stop::ElseIf && kind == Node::Kind::If) {
            // An "else if" chain becomes a nested If as the only node of Else. The chain has a
            // single {{end}}, which the nested call consumes, so the ending is set to End for this
            // level. The position passed is that of the word "if".
            auto nested = control(Node::Kind::If, last_, "if", depth);
            if (!nested)
                return nullptr;
            n->Else.push_back(std::move(nested));
            stop = Stop::End;
        } else if (stop == Stop::Else) {
            n->Else = list(stop, depth + 1);
            vars_.resize(inner);
            if (failed_)
                return nullptr;
            // Another else or "else if" after a plain else lands here too, not only the end of the
            // text.
            if (stop != Stop::End) {
                fail(open, "missing {{end}} for " + word);
                return nullptr;
            }
        }
        // Reached with ElseIf only for range and with, since an "if" has handled it above.
        if (stop != Stop::End) {
            fail(open, stop == Stop::Eof ? "missing {{end}} for " + word
                                         : "unexpected {{else if}} in " + word);
            return nullptr;
        }
        vars_.resize(mark);
        return n;
    }

    // The name must be a string literal, so the template being called is known at parse time.
    bool templateName(std::string &out, const char *context) {
        const Token &t = peek();
        if (t.Kind != TokenKind::String) {
            fail(t.Where, std::string("expected a template name in quotes in ") + context);
            return false;
        }
        out = take().Text;
        return true;
    }

    // Adds a tree to the result but no node to the surrounding list, so the definition prints
    // nothing where it stands.
    void define(Pos open, int depth) {
        auto tree = std::make_shared<Tree>();
        tree->Where = open;
        tree->Origin = name_;
        if (!templateName(tree->Name, "define") || !expect(TokenKind::RightDelim, "define"))
            return;
        body(*tree, open, "define", depth);
    }

    // The body of a define or block, up to its {{end}}, with a fresh variable scope.
    void body(Tree &tree, Pos open, const char *word, int depth) {
        std::vector<std::string> saved;
        // The outer variables are set aside, so a body sees only "$" and what it declares itself:
        // "{{$x := 1}}{{define "a"}}{{$x}}{{end}}" fails with an undefined variable. The swap
        // after list() brings the outer ones back.
        saved.swap(vars_);
        vars_.push_back("$");
        Stop stop;
        tree.Root = list(stop, depth + 1);
        vars_.swap(saved);
        if (failed_)
            return;
        if (stop != Stop::End) {
            fail(open, std::string("missing {{end}} for ") + word);
            return;
        }
        // Added only once the body is complete. Names are not compared, so two definitions of one
        // name both stay in the list.
        trees_.push_back(std::make_shared<Tree>(std::move(tree)));
    }

    // Yields a call node for both words; a block also stores its body as a tree under the same
    // name. The data pipeline is optional for template and required for block, and it is read in
    // the outer scope before body() replaces the variables.
    std::unique_ptr<Node> templateCall(Pos open, bool block, int depth) {
        const char *word = block ? "block" : "template";
        auto n = std::make_unique<Node>();
        n->K = Node::Kind::Template;
        n->Where = open;
        if (!templateName(n->Text, word))
            return nullptr;
        if (peek().Kind != TokenKind::RightDelim) {
            n->Pipe = pipeline(word, false, false);
            if (!n->Pipe)
                return nullptr;
        } else if (block) {
            fail(peek().Where, "missing pipeline in block");
            return nullptr;
        }
        if (!expect(TokenKind::RightDelim, word))
            return nullptr;
        if (block) {
            if (depth > 0) {
                fail(open, "block is only allowed at the top level of a template");
                return nullptr;
            }
            Tree tree;
            tree.Name = n->Text;
            tree.Where = open;
            tree.Origin = name_;
            body(tree, open, word, depth);
            if (failed_)
                return nullptr;
        }
        return n;
    }

    bool isDeclared(const std::string &var) const {
        for (const auto &v : vars_)
            if (v == var)
                return true;
        return false;
    }

    // Parses up to, but not including, the Pipe-free end: the closing delimiter or parenthesis is
    // left for the caller to check. Returns null only after fail() has been called.
    std::shared_ptr<Pipeline> pipeline(const char *context, bool allowDecl, bool isRange) {
        auto p = std::make_shared<Pipeline>();
        p->Where = peek().Where;
        std::size_t first = i_;
        if (allowDecl && peek().Kind == TokenKind::Variable) {
            TokenKind next = peek(1).Kind;
            // Two variables are accepted only in a range and only with ":=", as in "$i, $v :=
            // .List". This takes three tokens of lookahead, and nothing is consumed until the form
            // is certain.
            bool two = isRange && next == TokenKind::Comma && peek(2).Kind == TokenKind::Variable &&
                       peek(3).Kind == TokenKind::Declare;
            if (next == TokenKind::Declare || next == TokenKind::Assign || two) {
                p->Decls.push_back(take().Text);
                if (two) {
                    take();
                    p->Decls.push_back(take().Text);
                }
                p->IsAssign = take().Kind == TokenKind::Assign;
                for (const auto &d : p->Decls) {
                    if (p->IsAssign && !isDeclared(d)) {
                        fail(p->Where, "undefined variable \"" + d + "\"");
                        return nullptr;
                    }
                    // A name declared again is pushed a second time. When the inner scope is cut
                    // off, the outer entry remains and the name is still declared.
                    if (!p->IsAssign)
                        vars_.push_back(d);
                }
            }
        }
        while (true) {
            Command cmd;
            cmd.Where = peek().Where;
            while (true) {
                // Eof and Error are not tested here; operand() rejects them, which ends the loop
                // for an unclosed pipeline.
                TokenKind k = peek().Kind;
                if (k == TokenKind::Pipe || k == TokenKind::RightDelim ||
                    k == TokenKind::RightParen)
                    break;
                Operand op;
                if (!operand(op, context))
                    return nullptr;
                cmd.Args.push_back(std::move(op));
            }
            if (cmd.Args.empty()) {
                fail(peek().Where, std::string("missing value for ") + context);
                return nullptr;
            }
            // A term that is not a function can stand only alone and only in the first stage: ".A
            // | len" is accepted, while "len .A | .B" fails at stage 2 because ".B" could not
            // receive the result.
            bool call = cmd.Args.front().K == Operand::Kind::Function;
            if (!call && cmd.Args.size() > 1) {
                fail(cmd.Args[1].Where, "can't give an argument to a non-function");
                return nullptr;
            }
            if (!call && !p->Cmds.empty()) {
                fail(cmd.Where, "non-executable command in pipeline stage " +
                                    std::to_string(p->Cmds.size() + 1));
                return nullptr;
            }
            p->Cmds.push_back(std::move(cmd));
            if (peek().Kind != TokenKind::Pipe)
                break;
            take();
        }
        // Rebuilds the source from the consumed tokens. A run of white space becomes one space,
        // and strings are shown in double quotes with their escapes already decoded.
        for (std::size_t k = first; k < i_; ++k) {
            if (k > first && toks_[k].SpaceBefore)
                p->Source += ' ';
            p->Source +=
                toks_[k].Kind == TokenKind::String ? "\"" + toks_[k].Text + "\"" : toks_[k].Text;
        }
        return p;
    }

    // Reads one argument. Constants and functions return at once and take no field path; a dot,
    // field, variable or parenthesized pipeline goes on to the loop at the end.
    bool operand(Operand &op, const char *context) {
        const Token &t = peek();
        op.Where = t.Where;
        switch (t.Kind) {
        case TokenKind::Dot:
            take();
            op.K = Operand::Kind::Dot;
            break;
        case TokenKind::Field:
            op.K = Operand::Kind::Dot;
            // Drops the leading dot, which the lexer keeps in the token.
            op.Fields.push_back(take().Text.substr(1));
            break;
        case TokenKind::Variable:
            if (!isDeclared(t.Text)) {
                fail(t.Where, "undefined variable \"" + t.Text + "\"");
                return false;
            }
            op.K = Operand::Kind::Variable;
            op.Name = take().Text;
            break;
        case TokenKind::String:
            op.K = Operand::Kind::Constant;
            op.Constant = Value(take().Text);
            return true;
        case TokenKind::Number: {
            std::int64_t n = 0;
            const std::string &s = t.Text;
            // std::from_chars accepts a leading "-" but not a "+", so the plus is skipped. The
            // lexer has already checked the digits, so what fails here is overflow, such as
            // 9223372036854775808.
            const char *b = s.data() + (s[0] == '+' ? 1 : 0);
            auto [ptr, ec] = std::from_chars(b, s.data() + s.size(), n);
            if (ec != std::errc() || ptr != s.data() + s.size()) {
                fail(t.Where, "number out of range: " + s);
                return false;
            }
            take();
            op.K = Operand::Kind::Constant;
            op.Constant = Value(n);
            return true;
        }
        case TokenKind::Bool:
            op.K = Operand::Kind::Constant;
            op.Constant = Value(take().Text == "true");
            return true;
        case TokenKind::Nil:
            take();
            // The Constant member keeps its default value, which stands for nil.
            op.K = Operand::Kind::Constant;
            return true;
        case TokenKind::Identifier:
            op.K = Operand::Kind::Function;
            op.Name = t.Text;
            op.Fn = builtinNamed(t.Text);
            if (op.Fn == Builtin::None && !isFunction_(t.Text)) {
                fail(t.Where, "function \"" + t.Text + "\" not defined");
                return false;
            }
            take();
            return true;
        case TokenKind::LeftParen:
            take();
            op.K = Operand::Kind::Sub;
            // Declarations are not allowed in parentheses, so a nested pipeline adds no variables.
            op.Sub = pipeline("parenthesized pipeline", false, false);
            if (!op.Sub || !expect(TokenKind::RightParen, "parenthesized pipeline"))
                return false;
            break;
        case TokenKind::Error:
            fail(t.Where, t.Text);
            return false;
        default:
            fail(t.Where, "unexpected " + describe(t) + " in " + context);
            return false;
        }
        // The space decides: ".A.B" is one operand with the fields A and B, ".A .B" is two
        // operands.
        while (peek().Kind == TokenKind::Field && !peek().SpaceBefore)
            op.Fields.push_back(take().Text.substr(1));
        return true;
    }

    std::string name_;
    std::vector<Token> toks_;
    std::size_t i_ = 0;
    Pos last_;
    const std::function<bool(std::string_view)> &isFunction_;
    Error error_;
    bool failed_ = false;
    std::vector<std::string> vars_;
    std::vector<std::shared_ptr<Tree>> trees_;
};

} // namespace

Parsed parse(std::string_view name, std::string_view text,
             const std::function<bool(std::string_view)> &isFunction) {
    return Parser(name, lex(text), isFunction).run();
}

} // namespace qiro::tmpl
