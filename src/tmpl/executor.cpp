/*
 * Renders a prepared template by walking its ops and appending text to the caller's string. A run
 * starts one template, ops goes through a body, and step carries out one op, going back into ops
 * or run for nested bodies and template calls. Values come from pipeline, which works through
 * command, operand and call. Variables of all open scopes share one stack, and a scope cuts it
 * back to the size it noted at its start. Errors travel up as a false return while the message
 * waits in Failure.
 */
#include "tmpl/executor.hpp"

#include <vector>

namespace qiro::tmpl {

namespace {

// Template calls nest at most this deep, so a runaway recursion fails instead of
// exhausting the thread's stack.
constexpr int MaxCallDepth = 200;

// Shared empty text for lookups that find no key. They hand out pointers, so the value must
// outlive the call, as a static does.
const Value &emptyText() {
    static const Value empty{std::string()};
    return empty;
}

const Value &noneValue() {
    static const Value none;
    return none;
}

class Executor {
  public:
    Executor(std::string &out, std::span<const Binding> bindings)
        : out_(out), bindings_(bindings) {}

    // Runs one template with its own variables: pushing the stack size on varBase_ hides the
    // caller's variables from lookup, and "$" becomes the first entry. The previous prog_ is put
    // back at the end, so that after a nested call fail names the calling template again.
    bool run(const Program &prog, const Value &dot, int depth) {
        const Program *saved = prog_;
        prog_ = &prog;
        std::size_t mark = vars_.size();
        varBase_.push_back(mark);
        vars_.emplace_back("$", dot);
        bool ok = ops(prog.Ops, dot, depth);
        vars_.resize(mark);
        varBase_.pop_back();
        prog_ = saved;
        return ok;
    }

    Error Failure;

  private:
    // Records an error and returns false, so callers can write return fail(...). The first message
    // is kept if another failure follows. With a null \p pipe the "at <...>" part is left out.
    bool fail(Pos where, const Pipeline *pipe, const std::string &message) {
        if (Failure)
            return false;
        std::string text = "template: " + prog_->Name + ":" + std::to_string(where.Line) + ":" +
                           std::to_string(where.Col) + ": ";
        if (pipe)
            text += "at <" + pipe->Source + ">: ";
        Failure = makeError(Errc::Execute, text + message);
        return false;
    }

    // Runs a body as one scope, whose variables vanish at its end. On failure the stack is left
    // uncut, since the enclosing run cuts it to its own mark anyway.
    bool ops(const std::vector<Op> &list, const Value &dot, int depth) {
        std::size_t mark = vars_.size();
        for (const Op &op : list) {
            if (!step(op, dot, depth))
                return false;
        }
        vars_.resize(mark);
        return true;
    }

    // A declaration pushes a new entry, which hides an outer variable of the same name. An
    // assignment overwrites the nearest existing entry, so the change outlives the current scope.
    // Range pushes its key and element itself.
    void declare(const Pipeline &pipe, const Value &v) {
        if (pipe.Decls.empty())
            return;
        if (!pipe.IsAssign) {
            vars_.emplace_back(pipe.Decls.front(), v);
            return;
        }
        if (Value *slot = lookup(pipe.Decls.front()))
            *slot = v;
    }

    // Searches from the newest entry down, so the innermost declaration wins, and stops at the
    // base of the running template: with base 3 and 5 entries it tests 4, then 3. The pointer is
    // good only until vars_ changes size.
    Value *lookup(std::string_view name) {
        for (std::size_t k = vars_.size(); k-- > varBase_.back();)
            if (vars_[k].first == name)
                return &vars_[k].second;
        return nullptr;
    }

    bool step(const Op &op, const Value &dot, int depth) {
        switch (op.K) {
        case Op::Kind::Text:
            out_ += op.Text;
            return true;
        case Op::Kind::Print: {
            Value v;
            if (!pipeline(*op.Pipe, dot, v))
                return false;
            if (!op.Pipe->Decls.empty()) {
                declare(*op.Pipe, v);
                return true;
            }
            applyEscape(out_, op.Plan, v);
            return true;
        }
        case Op::Kind::If:
        case Op::Kind::With: {
            Value v;
            // Taken before declare, so a variable from the header is visible in both branches and
            // gone after them.
            std::size_t mark = vars_.size();
            if (!pipeline(*op.Pipe, dot, v))
                return false;
            declare(*op.Pipe, v);
            bool ok = true;
            if (v.truth())
                ok = op.K == Op::Kind::With ? ops(op.Body, v, depth) : ops(op.Body, dot, depth);
            else
                ok = ops(op.Else, dot, depth);
            vars_.resize(mark);
            return ok;
        }
        case Op::Kind::Range:
            return range(op, dot, depth);
        case Op::Kind::Call: {
            // Depth counts template calls, not nested bodies. The outermost run has depth 0, so a
            // template at depth 200 can still print but not call another.
            if (depth >= MaxCallDepth)
                return fail(op.Where, nullptr,
                            "template calls nest deeper than " + std::to_string(MaxCallDepth));
            Value next;
            if (op.Pipe && !pipeline(*op.Pipe, dot, next))
                return false;
            return run(*op.Callee, next, depth + 1);
        }
        }
        return true;
    }

    // Runs the body once per element with the element as dot. An empty collection, a none value
    // and a none reference lead to the else branch, which keeps the outer dot; other kinds are an
    // error.
    bool range(const Op &op, const Value &dot, int depth) {
        Value v;
        if (!pipeline(*op.Pipe, dot, v))
            return false;
        const Value *r = v.resolve();
        std::size_t mark = vars_.size();
        const auto &decls = op.Pipe->Decls;
        auto iteration = [&](const Value &key, const Value &elem) {
            // The key and element were pushed before the mark that ops takes, so ops does not drop
            // them. Without this cut the stack would grow with each iteration.
            vars_.resize(mark);
            if (decls.size() == 2) {
                vars_.emplace_back(decls[0], key);
                vars_.emplace_back(decls[1], elem);
            } else if (decls.size() == 1) {
                vars_.emplace_back(decls[0], elem);
            }
            return ops(op.Body, elem, depth);
        };
        bool any = false;
        bool ok = true;
        if (!r || r->isNone()) {
            // Nothing to range over: the else branch.
        } else if (r->kind() == Value::Kind::List) {
            const List &list = r->asList();
            for (std::size_t k = 0; ok && k < list.size(); ++k) {
                any = true;
                ok = iteration(Value(static_cast<std::int64_t>(k)), list[k]);
            }
        } else if (r->kind() == Value::Kind::Map) {
            for (auto it = r->asMap().begin(); ok && it != r->asMap().end(); ++it) {
                any = true;
                ok = iteration(Value(it->first), it->second);
            }
        } else {
            return fail(op.Where, op.Pipe,
                        "can't range over a " + std::string(kindName(r->kind())) + " value");
        }
        vars_.resize(mark);
        if (!ok)
            return false;
        if (!any)
            return ops(op.Else, dot, depth);
        return true;
    }

    // Evaluates the commands left to right, handing each value to the next command: "x | f 1"
    // calls f with 1 and then x. \p result is written only on success.
    bool pipeline(const Pipeline &pipe, const Value &dot, Value &result) {
        Value last;
        bool piped = false;
        for (const Command &cmd : pipe.Cmds) {
            Value v;
            if (!command(pipe, cmd, dot, piped ? &last : nullptr, v))
                return false;
            last = std::move(v);
            piped = true;
        }
        result = std::move(last);
        return true;
    }

    // Needs at least one operand in \p cmd. Only a function uses the later operands and the piped
    // value; after any other first operand they are not read.
    bool command(const Pipeline &pipe, const Command &cmd, const Value &dot, const Value *piped,
                 Value &result) {
        const Operand &first = cmd.Args.front();
        if (first.K == Operand::Kind::Function)
            return call(pipe, first, std::span(cmd.Args).subspan(1), piped, dot, result);
        return operand(pipe, first, dot, result);
    }

    // Finds the base value, then follows the field names through a pointer, which saves copying
    // each intermediate value. temp keeps the result of a call or sub-pipeline alive until the
    // final copy.
    bool operand(const Pipeline &pipe, const Operand &op, const Value &dot, Value &result) {
        Value temp;
        const Value *cur = nullptr;
        switch (op.K) {
        case Operand::Kind::Dot:
            cur = &dot;
            break;
        case Operand::Kind::Variable:
            cur = lookup(op.Name);
            if (!cur)
                return fail(op.Where, &pipe, "undefined variable \"" + op.Name + "\"");
            break;
        case Operand::Kind::Constant:
            cur = &op.Constant;
            break;
        case Operand::Kind::Function:
            if (!call(pipe, op, {}, nullptr, dot, temp))
                return false;
            cur = &temp;
            break;
        case Operand::Kind::Sub:
            if (!pipeline(*op.Sub, dot, temp))
                return false;
            cur = &temp;
            break;
        }
        for (const std::string &name : op.Fields) {
            cur = field(pipe, op, *cur, name);
            if (!cur)
                return false;
        }
        result = *cur;
        return true;
    }

    // Returns null only after fail was called. A key missing from a map gives empty text, but a
    // further field on that text is an error, so .a.b fails when the map has no "a". A name
    // missing from a record fails at once.
    const Value *field(const Pipeline &pipe, const Operand &op, const Value &base,
                       const std::string &name) {
        const Value *r = base.resolve();
        if (!r || r->isNone()) {
            fail(op.Where, &pipe, "can't select field \"" + name + "\" through a none reference");
            return nullptr;
        }
        if (r->kind() == Value::Kind::Map) {
            auto it = r->asMap().find(name);
            // A missing key prints nothing.
            return it == r->asMap().end() ? &emptyText() : &it->second;
        }
        if (r->kind() == Value::Kind::Record) {
            const Value *f = r->asRecord().field(name);
            if (!f)
                fail(op.Where, &pipe,
                     "record " + r->asRecord().TypeName + " has no field \"" + name + "\"");
            return f;
        }
        fail(op.Where, &pipe,
             "can't select field \"" + name + "\" of a " + std::string(kindName(r->kind())) +
                 " value");
        return nullptr;
    }

    // Calls a builtin or a bound function. A piped value counts as the last argument: with one
    // written argument argc is 2, index 0 is the written one and index 1 the piped one.
    bool call(const Pipeline &pipe, const Operand &fn, std::span<const Operand> args,
              const Value *piped, const Value &dot, Value &result) {
        std::size_t argc = args.size() + (piped ? 1 : 0);
        auto arg = [&](std::size_t k, Value &v) {
            if (k < args.size())
                return operand(pipe, args[k], dot, v);
            v = *piped;
            return true;
        };
        auto want = [&](std::size_t n, bool atLeast) {
            if (atLeast ? argc >= n : argc == n)
                return true;
            return fail(fn.Where, &pipe,
                        "wrong number of arguments for " + fn.Name + ": want " +
                            (atLeast ? "at least " : "") + std::to_string(n) + ", got " +
                            std::to_string(argc));
        };
        switch (fn.Fn) {
        case Builtin::None:
            break;
        case Builtin::And:
        case Builtin::Or:
            if (!want(1, true))
                return false;
            // Evaluation stops at the first argument that decides the result.
            for (std::size_t k = 0; k < argc; ++k) {
                if (!arg(k, result))
                    return false;
                // "or" stops at the first true argument, "and" at the first false one, and the
                // result is that argument, not a bool. For "and a b c" with a true and b false the
                // result is b, and c is never evaluated. If none decides, the last argument stays.
                if (result.truth() == (fn.Fn == Builtin::Or))
                    return true;
            }
            return true;
        default: {
            // Evaluated before builtin checks the count, so an error inside an argument is
            // reported ahead of a wrong count.
            std::vector<Value> values(argc);
            for (std::size_t k = 0; k < argc; ++k)
                if (!arg(k, values[k]))
                    return false;
            return builtin(pipe, fn, values, result, want);
        }
        }
        std::vector<Value> values(argc);
        for (std::size_t k = 0; k < argc; ++k)
            if (!arg(k, values[k]))
                return false;
        // The first binding with the name wins. Errors in the arguments come before that of an
        // unbound function.
        for (const Binding &b : bindings_) {
            if (b.Name != fn.Name)
                continue;
            std::string message;
            if (!b.Fn(values, result, message))
                return fail(fn.Where, &pipe, "calling " + fn.Name + ": " + message);
            return true;
        }
        return fail(fn.Where, &pipe, "function \"" + fn.Name + "\" is not bound in this render");
    }

    // -1, 0, 1 for basic values of one kind; false when they do not compare.
    bool compare(const Pipeline &pipe, const Operand &fn, const Value &a0, const Value &b0,
                 bool ordered, int &cmp) {
        const Value *a = a0.resolve();
        const Value *b = b0.resolve();
        bool aNil = !a || a->isNone();
        bool bNil = !b || b->isNone();
        // For equality none is a legal operand: it equals another none and differs from the rest.
        // The 1 means different, not greater. An ordered comparison with none goes on to the error
        // below.
        if (!ordered && (aNil || bNil)) {
            cmp = aNil == bNil ? 0 : 1;
            return true;
        }
        // Kinds are not converted, so an integer against a text fails even for equality.
        if (aNil || bNil || a->kind() != b->kind())
            return fail(fn.Where, &pipe, "incompatible types for comparison");
        auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
        switch (a->kind()) {
        case Value::Kind::Int:
            cmp = three(a->asInt(), b->asInt());
            return true;
        case Value::Kind::Text:
            cmp = three(a->asText(), b->asText());
            return true;
        case Value::Kind::Time:
            cmp = three(a->asTime().At, b->asTime().At);
            return true;
        case Value::Kind::Bool:
            if (!ordered) {
                cmp = a->asBool() == b->asBool() ? 0 : 1;
                return true;
            }
            break;
        default:
            break;
        }
        return fail(fn.Where, &pipe,
                    "invalid type for comparison: " + std::string(kindName(a->kind())));
    }

    // Runs a builtin on evaluated arguments. It is a template because \p want is a lambda from
    // call, whose type has no name.
    template <class Want>
    bool builtin(const Pipeline &pipe, const Operand &fn, const std::vector<Value> &v,
                 Value &result, Want &want) {
        int cmp = 0;
        switch (fn.Fn) {
        case Builtin::Not:
            if (!want(1, false))
                return false;
            result = Value(!v[0].truth());
            return true;
        // True when the first argument equals any later one: "eq 2 1 2" compares 2 with 1, then 2
        // with 2. An argument of another kind met before a match is an error.
        case Builtin::Eq:
            if (!want(2, true))
                return false;
            for (std::size_t k = 1; k < v.size(); ++k) {
                if (!compare(pipe, fn, v[0], v[k], false, cmp))
                    return false;
                if (cmp == 0) {
                    result = Value(true);
                    return true;
                }
            }
            result = Value(false);
            return true;
        case Builtin::Ne:
        case Builtin::Lt:
        case Builtin::Le:
        case Builtin::Gt:
        case Builtin::Ge: {
            if (!want(2, false))
                return false;
            bool ordered = fn.Fn != Builtin::Ne;
            if (!compare(pipe, fn, v[0], v[1], ordered, cmp))
                return false;
            bool r = fn.Fn == Builtin::Ne   ? cmp != 0
                     : fn.Fn == Builtin::Lt ? cmp < 0
                     : fn.Fn == Builtin::Le ? cmp <= 0
                     : fn.Fn == Builtin::Gt ? cmp > 0
                                            : cmp >= 0;
            result = Value(r);
            return true;
        }
        case Builtin::Datetime: {
            if (!want(1, false))
                return false;
            const Value *r = v[0].resolve();
            if (!r || r->kind() != Value::Kind::Time)
                return fail(fn.Where, &pipe,
                            "datetime of a " +
                                std::string(r ? kindName(r->kind()) : "none reference") +
                                " value");
            result = Value(formatDatetime(r->asTime().At));
            return true;
        }
        // A text is measured in bytes, so a two-byte UTF-8 character counts 2.
        case Builtin::Len: {
            if (!want(1, false))
                return false;
            const Value *r = v[0].resolve();
            if (r && r->kind() == Value::Kind::Text)
                result = Value(static_cast<std::int64_t>(r->asText().size()));
            else if (r && r->kind() == Value::Kind::List)
                result = Value(static_cast<std::int64_t>(r->asList().size()));
            else if (r && r->kind() == Value::Kind::Map)
                result = Value(static_cast<std::int64_t>(r->asMap().size()));
            else
                return fail(fn.Where, &pipe,
                            "len of a " + std::string(r ? kindName(r->kind()) : "none reference") +
                                " value");
            return true;
        }
        // Applies the keys in turn: index m "a" 0 takes entry "a" of m, then item 0 of that. With
        // no key the value itself is the result.
        case Builtin::Index: {
            if (!want(1, true))
                return false;
            const Value *cur = &v[0];
            for (std::size_t k = 1; k < v.size(); ++k) {
                const Value *r = cur->resolve();
                const Value *key = v[k].resolve();
                if (r && key && r->kind() == Value::Kind::List && key->kind() == Value::Kind::Int) {
                    std::int64_t i = key->asInt();
                    if (i < 0 || static_cast<std::size_t>(i) >= r->asList().size())
                        return fail(fn.Where, &pipe, "index out of range: " + std::to_string(i));
                    cur = &r->asList()[static_cast<std::size_t>(i)];
                    continue;
                }
                if (r && key && r->kind() == Value::Kind::Map && key->kind() == Value::Kind::Text) {
                    auto it = r->asMap().find(key->asText());
                    cur = it == r->asMap().end() ? &emptyText() : &it->second;
                    continue;
                }
                return fail(fn.Where, &pipe, "can't index this value");
            }
            result = *cur;
            return true;
        }
        default:
            break;
        }
        result = noneValue();
        return true;
    }

    std::string &out_;
    std::span<const Binding> bindings_;
    const Program *prog_ = nullptr;
    // Names are views, so the text they point to must outlive the entry.
    std::vector<std::pair<std::string_view, Value>> vars_;
    std::vector<std::size_t> varBase_;
};

} // namespace

Error execute(const Program &program, std::string &out, const Value &data,
              std::span<const Binding> bindings) {
    // A new Executor per call keeps variables and errors from reaching the next render. The result
    // of run can be ignored, since a false return has set Failure.
    Executor ex(out, bindings);
    ex.run(program, data, 0);
    return ex.Failure;
}

} // namespace qiro::tmpl
