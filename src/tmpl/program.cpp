/*
 * Compiles parsed template trees into lists of Ops, choosing each action's escaping from the HTML
 * context it stands in. compile() finds or creates the variant for one name and start context;
 * list() and node() walk its tree with a running Context that advance() moves over text and
 * planFor() over actions. Branches must end in contexts that join() can merge, and a called
 * template passes its end context back to the caller. The first failure ends the walk and stays in
 * the cached Program.
 */
#include "tmpl/program.hpp"

namespace qiro::tmpl {

namespace {

// The escaping of an action standing in context \p c, or false when there is none that is
// safe; \p c becomes the context after the action.
bool planFor(Context &c, EscapePlan &plan, std::string &reason) {
    // Delim::None means no attribute value surrounds the action, as in a script element, whose
    // content browsers do not entity-decode. An unquoted value has its own form because a space
    // would end it.
    auto embed = [&] {
        if (c.Delimiter == Delim::None)
            return Embed::Raw;
        return c.Delimiter == Delim::Space ? Embed::HtmlUnquoted : Embed::Html;
    };
    switch (c.Mode) {
    case State::Text:
        plan = {Filter::Plain, Embed::Html, true};
        return true;
    case State::RCData:
        plan = {Filter::Plain, Embed::Html, false};
        return true;
    case State::HtmlComment:
    case State::JsLineCmt:
    case State::JsBlockCmt:
    case State::CssCmt:
        plan = {Filter::Elide, Embed::Raw, false};
        return true;
    case State::Tag:
    case State::AfterName:
        plan = {Filter::AttrName, Embed::Raw, false};
        // The printed name may still be going on, so an action straight after it is refused: in a
        // tag holding {{.A}}{{.B}} the first gets Filter::AttrName and the second meets the
        // State::AttrName case.
        c.Mode = State::AttrName;
        c.Attr = AttrKind::Plain;
        return true;
    case State::TagName:
        reason = "the middle of a tag name";
        return false;
    case State::AttrName:
        reason = "the middle of an attribute name";
        return false;
    case State::BeforeValue:
        // An action right after "=" starts an unquoted value.
        c.Delimiter = Delim::Space;
        c.Url = UrlPart::None;
        c.Js = JsCtx::Regexp;
        c.Mode = c.Attr == AttrKind::Js    ? State::Js
                  : c.Attr == AttrKind::Css ? State::Css
                                            : State::Attr;
        // With c.Attr at Url, this second pass finds State::Attr and UrlPart::None and picks
        // UrlStart with HtmlUnquoted. It recurses once only, since no Mode set above is
        // BeforeValue.
        return planFor(c, plan, reason);
    case State::Attr:
        if (c.Attr == AttrKind::Html) {
            plan = {Filter::HtmlText, embed(), false};
            return true;
        }
        if (c.Attr != AttrKind::Url) {
            plan = {Filter::Plain, embed(), false};
            return true;
        }
        switch (c.Url) {
        case UrlPart::None:
            plan = {Filter::UrlStart, embed(), false};
            return true;
        case UrlPart::PreQuery:
            plan = {Filter::UrlPath, embed(), false};
            return true;
        case UrlPart::QueryOrFrag:
            plan = {Filter::UrlQuery, embed(), false};
            return true;
        case UrlPart::Unknown:
            reason = "a URL whose part (path or query) depends on a branch";
            return false;
        }
        return false;
    case State::Js:
        plan = {Filter::JsValue, embed(), false};
        // A value has just ended, so a slash after it divides rather than opening a regular
        // expression.
        c.Js = JsCtx::DivOp;
        return true;
    case State::JsDqStr:
    case State::JsSqStr:
        plan = {Filter::JsString, embed(), false};
        return true;
    case State::JsRegexp:
        plan = {Filter::JsRegexp, embed(), false};
        return true;
    case State::JsTmpl:
        reason = "a JavaScript template literal";
        return false;
    case State::Css:
        plan = {Filter::CssValue, embed(), false};
        return true;
    case State::CssDqStr:
    case State::CssSqStr:
        plan = {Filter::CssString, embed(), false};
        return true;
    }
    // The switch has no default, so a State it does not list ends here and is refused instead of
    // printed without a plan.
    reason = "an unknown place";
    return false;
}

const char *keyword(Node::Kind k) {
    switch (k) {
    case Node::Kind::If:
        return "if";
    case Node::Kind::Range:
        return "range";
    case Node::Kind::With:
        return "with";
    default:
        return "?";
    }
}

} // namespace

// A non-null result may still carry a Failure, and its Ops may then stop short, so check Failure
// before running them.
const Program *Programs::get(const std::string &name, const Context &start) {
    return compile(name, start);
}

bool Programs::fail(Program &p, Pos where, const std::string &message) {
    if (!p.Failure)
        p.Failure =
            makeError(Errc::Unescapable, "template: " + p.Name + ":" + std::to_string(where.Line) +
                                             ":" + std::to_string(where.Col) + ": " + message);
    return false;
}

Program *Programs::compile(const std::string &name, const Context &start) {
    auto key = std::make_pair(name, start);
    if (auto it = cache_.find(key); it != cache_.end()) {
        // An unfinished hit is a template reached again through its own calls. Its End is still
        // the assumed one, and Recursed makes the outer compile() check it.
        if (!it->second->Done)
            it->second->Recursed = true;
        return it->second.get();
    }
    auto tree = trees_.find(name);
    if (tree == trees_.end())
        return nullptr;
    auto owned = std::make_unique<Program>();
    Program &p = *owned;
    p.Name = name;
    p.Start = start;
    // A recursive call meets this variant unfinished and assumes it ends where it began.
    p.End = start;
    // Must precede list(): a template calling itself in the same context would otherwise miss the
    // cache and recurse without end. p stays valid because only the owning pointer moves.
    cache_.emplace(key, std::move(owned));
    Context c = start;
    if (list(p, tree->second->Root, c, p.Ops)) {
        // Without recursion a template may end in another context than it began, since callers
        // take up its real End.
        if (p.Recursed && c != start)
            fail(p, tree->second->Where,
                 "a template the engine cannot escape safely: it calls itself and ends in " +
                     c.describe() + ", not where it began " + start.describe());
        p.End = c;
    }
    // Set after a failure too, so later lookups get the failed variant without another walk.
    p.Done = true;
    return &p;
}

bool Programs::list(Program &p, const NodeList &nodes, Context &c, std::vector<Op> &ops) {
    for (const auto &n : nodes)
        if (!node(p, *n, c, ops))
            return false;
    return true;
}

// Appends the steps for one node to ops and moves c to the context after it. False means the
// failure is already recorded in p, so callers just pass it up.
bool Programs::node(Program &p, const Node &n, Context &c, std::vector<Op> &ops) {
    switch (n.K) {
    case Node::Kind::Text: {
        std::string out;
        std::string reason;
        if (!advance(c, n.Text, out, reason))
            return fail(p, n.Where, "a template the engine cannot escape safely: " + reason);
        if (out.empty())
            return true;
        if (!ops.empty() && ops.back().K == Op::Kind::Text) {
            ops.back().Text += out;
            return true;
        }
        Op op;
        op.K = Op::Kind::Text;
        op.Where = n.Where;
        op.Text = std::move(out);
        ops.push_back(std::move(op));
        return true;
    }
    case Node::Kind::Action: {
        Op op;
        op.K = Op::Kind::Print;
        op.Where = n.Where;
        op.Pipe = n.Pipe.get();
        // An action that only declares or assigns variables prints nothing.
        if (n.Pipe->Decls.empty()) {
            std::string reason;
            if (!planFor(c, op.Plan, reason))
                return fail(p, n.Where,
                            "a template the engine cannot escape safely: {{" + n.Pipe->Source +
                                "}} stands in " + reason + " " + c.describe());
        }
        ops.push_back(std::move(op));
        return true;
    }
    case Node::Kind::If:
    case Node::Kind::With:
    case Node::Kind::Range: {
        Op op;
        op.K = n.K == Node::Kind::If     ? Op::Kind::If
               : n.K == Node::Kind::With ? Op::Kind::With
                                         : Op::Kind::Range;
        op.Where = n.Where;
        op.Pipe = n.Pipe.get();
        Context body = c;
        if (!list(p, n.List, body, op.Body))
            return false;
        if (n.K == Node::Kind::Range) {
            // The body may run again after itself, so it must also fit its own end.
            auto loop = join(c, body);
            // Steps planned from c alone do not fit later rounds when the join differs from it.
            // They are dropped and planned again from the joined context, which must then hold
            // steady: if the second end still changes the join, no single plan fits all rounds.
            if (loop && *loop != c) {
                Context again = *loop;
                op.Body.clear();
                if (!list(p, n.List, again, op.Body))
                    return false;
                if (join(*loop, again) != loop)
                    loop.reset();
            }
            if (!loop)
                return fail(p, n.Where,
                            "a template the engine cannot escape safely: {{range}} body "
                            "ends in " +
                                body.describe() + ", not where it began " + c.describe());
            body = *loop;
        }
        Context other = c;
        if (!list(p, n.Else, other, op.Else))
            return false;
        // Without an else part, other is still c, so the body must end in a context that joins
        // with the one before the node.
        auto joined = join(body, other);
        if (!joined)
            return fail(p, n.Where,
                        std::string("a template the engine cannot escape safely: {{") +
                            keyword(n.K) + "}} branches end in different contexts: " +
                            body.describe() + " and " + other.describe());
        c = *joined;
        ops.push_back(std::move(op));
        return true;
    }
    case Node::Kind::Template: {
        // Compiled for the context of this call, so one template called from element text and from
        // an attribute value yields two variants.
        const Program *callee = compile(n.Text, c);
        if (!callee)
            return fail(p, n.Where, "no template named \"" + n.Text + "\" for {{template}}");
        if (callee->Failure)
            return fail(p, n.Where, "in {{template \"" + n.Text + "\"}}: " + callee->Failure.Text);
        Op op;
        op.K = Op::Kind::Call;
        op.Where = n.Where;
        op.Pipe = n.Pipe.get();
        op.Callee = callee;
        c = callee->End;
        ops.push_back(std::move(op));
        return true;
    }
    }
    return true;
}

} // namespace qiro::tmpl
