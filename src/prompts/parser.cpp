// The parser: one pass over the source that cuts it into text and tags,
// reads the tokens of each tag on demand (lexer.cpp), and builds the tree by
// recursive descent. Recursion is bounded by kMaxNesting (brackets, unary
// operators and blocks), and so is the height of every expression built by
// the loops of binary operators and filter chains, so neither compiling nor
// rendering can exhaust the stack.
#include <charconv>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ast.hpp"
#include "filters.hpp"
#include "expression_parser.hpp"

namespace tarnwick::prompts::internal {

namespace {

// Text is scanned by position (pos_), the inside of a tag by token (tok_). parse_body goes from
// the first to the second by moving pos_ past the opener and calling advance(); expect_tag_end
// goes back by placing pos_ just past the closer. The parse functions for block statements start
// with tok_ on the tag name and also consume the matching end tag. run() gives the result away, so
// one Parser serves one template.
class Parser : private ExpressionParser {
 public:
  Parser(std::string_view source, std::string_view name) {
    name_ = name;
    // Like Jinja, one newline at the very end of the source is not output.
    if (source.ends_with("\r\n")) {
      source.remove_suffix(2);
    } else if (source.ends_with('\n') || source.ends_with('\r')) {
      source.remove_suffix(1);
    }
    compiled_ = std::make_shared<Template::Compiled>();
    compiled_->source = std::string(source);
    // As in Jinja, every line break of the source (CR LF, CR or LF) is one
    // line feed.
    if (compiled_->source.find('\r') != std::string::npos) {
      std::string& text = compiled_->source;
      // Compacts in place. Each step writes one character and reads one or two, so kept never
      // passes index and nothing is overwritten before it is read. "a\r\nb" becomes "a\nb", cut to
      // 3 characters. Statement offsets count in this shortened text, not in the caller's.
      std::size_t kept = 0;
      for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r') {
          text[kept++] = '\n';
          if (index + 1 < text.size() && text[index + 1] == '\n') ++index;
        } else {
          text[kept++] = text[index];
        }
      }
      text.resize(kept);
    }
    compiled_->name = std::string(name);
    // src_ is a view into compiled_->source, so it is taken once that string has its final
    // content. Changing the string later could leave the view dangling.
    src_ = compiled_->source;
  }

  // No stop names are passed, so the end of the source is a proper end here, while inside a block
  // it is an error. Moving compiled_ out leaves the parser without a tree.
  std::shared_ptr<const Template::Compiled> run() {
    std::string_view stopped;
    compiled_->body = parse_body({}, stopped);
    return std::move(compiled_);
  }

 private:

  // ---- text and tags --------------------------------------------------------

  // The next "{{", "{%" or "{#" at or after `from`, or npos.
  std::size_t find_tag(std::size_t from) const {
    while (true) {
      const std::size_t at = src_.find('{', from);
      // A '{' as the last character cannot open a tag. This check also lets parse_body read the
      // character after the returned position without a bounds test.
      if (at == std::string_view::npos || at + 1 >= src_.size()) return std::string_view::npos;
      const char next = src_[at + 1];
      if (next == '{' || next == '%' || next == '#') return at;
      from = at + 1;
    }
  }

  // Adds the source from begin up to end as a text statement, less the whitespace that a '-' on
  // the tag before or after it removes. A piece that ends up empty adds no statement.
  void add_text(Body& body, std::size_t begin, std::size_t end, bool strip_end) {
    std::string_view text = src_.substr(begin, end - begin);
    if (strip_next_) {
      while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
      // Cleared even when the text between two tags is empty: in `{{ a -}}{{ b }} c` the '-' must
      // not reach the space before c.
      strip_next_ = false;
    }
    if (strip_end) {
      while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    }
    if (text.empty()) return;
    Stmt* stmt = compiled_->stmts.make();
    stmt->kind = StmtKind::kText;
    stmt->offset = begin;
    stmt->view = text;
    body.push_back(std::move(stmt));
  }

  // Parses statements until EOF or a block tag whose name is in `stops`
  // (the tag's name is left in `stopped`, its tag not yet ended).
  Body parse_body(std::initializer_list<std::string_view> stops, std::string_view& stopped) {
    Body body;
    while (true) {
      const std::size_t tag = find_tag(pos_);
      if (tag == std::string_view::npos) {
        add_text(body, pos_, src_.size(), false);
        pos_ = src_.size();
        // The first stop name is the one reported as missing, so callers list the real end tag
        // first: an unfinished `if` reports `endif`, not `else`.
        if (stops.size() != 0) fail(fmt::format("missing `{}`", *stops.begin()), src_.size());
        stopped = {};
        return body;
      }
      const bool strip_before = tag + 2 < src_.size() && src_[tag + 2] == '-';
      add_text(body, pos_, tag, strip_before);
      const char kind = src_[tag + 1];
      pos_ = tag + 2;
      // A '+' is accepted in the same place as '-' and skipped, but strips nothing.
      if (pos_ < src_.size() && (src_[pos_] == '-' || src_[pos_] == '+')) ++pos_;
      if (kind == '#') {
        // Comments are found by plain search and not read as tokens, so they may hold anything
        // except "#}" and do not nest.
        const std::size_t close = src_.find("#}", pos_);
        if (close == std::string_view::npos) fail("unclosed comment", tag);
        // `close > pos_` keeps the '-' of `{#-#}` from counting twice: it was already taken as the
        // opener's, and pos_ now equals close.
        strip_next_ = close > pos_ && src_[close - 1] == '-';
        pos_ = close + 2;
        continue;
      }
      if (kind == '{') {
        tag_open_ = tag;
        balance_ = 0;
        advance();
        Stmt* stmt = compiled_->stmts.make();
        stmt->kind = StmtKind::kOutput;
        stmt->offset = tag;
        stmt->exprs.push_back(parse_expression());
        expect_tag_end("}}");
        body.push_back(std::move(stmt));
        continue;
      }
      // A block tag.
      tag_open_ = tag;
      balance_ = 0;
      advance();
      if (tok_.kind != Tok::kName) fail("expected a tag name", tok_.offset);
      const std::string_view tag_name = tok_.text;
      // Stops are tested before the tags below, so `else` ends an enclosing `if` body but is
      // "unexpected" where no block waits for it. Crossed blocks fail the same way: `endfor`
      // directly inside an `if` is not among its stops. tok_ stays on the name, so the caller must
      // advance() before it expects the closer.
      for (const std::string_view stop : stops) {
        if (tag_name == stop) {
          stopped = stop;
          return body;
        }
      }
      if (tag_name == "if") {
        body.push_back(parse_if(tag));
      } else if (tag_name == "for") {
        body.push_back(parse_for(tag));
      } else if (tag_name == "set") {
        body.push_back(parse_set(tag));
      } else if (tag_name == "macro") {
        body.push_back(parse_macro(tag));
      } else if (tag_name == "call") {
        body.push_back(parse_call_block(tag));
      } else if (tag_name == "filter") {
        body.push_back(parse_filter_block(tag));
      } else if (tag_name == "raw") {
        // Raw text goes into the body as an ordinary text statement, so the renderer needs no case
        // for it.
        parse_raw(body);
      } else if (is_end_name(tag_name)) {
        fail(fmt::format("unexpected `{}`", tag_name), tok_.offset);
      } else {
        fail(fmt::format("unknown tag `{}`", tag_name), tok_.offset);
      }
    }
  }

  static bool is_end_name(std::string_view name) {
    return name == "endif" || name == "endfor" || name == "elif" || name == "else" || name == "endraw" ||
           name == "endset" || name == "endmacro" || name == "endcall" || name == "endfilter";
  }

  // Ends a tag without calling advance(), because what follows is text and must not be read as
  // tokens. pos_ is set two past tok_.offset, so that offset has to be the one of the closer
  // itself, after any '-'.
  void expect_tag_end(std::string_view closer) {
    if (tok_.kind != Tok::kTagEnd || tok_.text != closer) {
      if (tok_.kind == Tok::kEof) fail(fmt::format("missing `{}`", closer), src_.size());
      fail(fmt::format("expected `{}`, found {}", closer, describe(tok_)), tok_.offset);
    }
    strip_next_ = tok_.strips;
    pos_ = tok_.offset + 2;
  }

  Stmt* parse_if(std::size_t tag) {
    Nest nest(*this, tag);
    Stmt* stmt = compiled_->stmts.make();
    stmt->kind = StmtKind::kIf;
    stmt->offset = tag;
    // One turn per condition, so exprs[i] belongs to bodies[i], and an `else` adds a body without
    // a condition. `if a`, `elif b`, `else` gives 2 expressions and 3 bodies, which is how the
    // renderer recognises the `else`. A long `elif` chain loops here instead of recursing and
    // takes a single nesting level.
    while (true) {
      advance();
      stmt->exprs.push_back(parse_expression());
      expect_tag_end("%}");
      std::string_view stopped;
      stmt->bodies.push_back(parse_body({"endif", "elif", "else"}, stopped));
      if (stopped == "elif") continue;
      if (stopped == "else") {
        advance();
        expect_tag_end("%}");
        stmt->bodies.push_back(parse_body({"endif"}, stopped));
      }
      // tok_ is on `endif` in both cases, since the body after `else` can stop at nothing else.
      advance();
      expect_tag_end("%}");
      return stmt;
    }
  }

  Stmt* parse_for(std::size_t tag) {
    Nest nest(*this, tag);
    Stmt* stmt = compiled_->stmts.make();
    stmt->kind = StmtKind::kFor;
    stmt->offset = tag;
    advance();
    parse_targets(stmt->targets);
    if (!is_name("in")) fail(fmt::format("expected `in`, found {}", describe(tok_)), tok_.offset);
    advance();
    // The iterable stops before a filtering `if`; a conditional expression
    // there would need parentheses, as in Jinja.
    stmt->exprs.push_back(parse_or());
    if (is_name("if")) {
      advance();
      // The optional condition becomes exprs[1]; render_loop tells a filtered loop by the number
      // of expressions.
      stmt->exprs.push_back(parse_expression());
    }
    if (is_name("recursive")) {
      stmt->is_recursive = true;
      advance();
    }
    expect_tag_end("%}");
    std::string_view stopped;
    stmt->bodies.push_back(parse_body({"endfor", "else"}, stopped));
    if (stopped == "else") {
      advance();
      expect_tag_end("%}");
      stmt->bodies.push_back(parse_body({"endfor"}, stopped));
    } else {
      // An empty body stands in for a missing `else`, because render_loop uses bodies[1] without
      // checking that it exists.
      stmt->bodies.emplace_back();
    }
    advance();
    expect_tag_end("%}");
    return stmt;
  }

  // Reads names separated by commas, with or without parentheses: `a, b` and `(a, b)` give the
  // same targets. A comma must be followed by another name, so `a,` fails.
  void parse_targets(std::vector<std::string>& targets) {
    const bool is_parenthesised = is_operator("(");
    if (is_parenthesised) advance();
    while (true) {
      if (tok_.kind != Tok::kName || is_keyword(tok_.text)) {
        fail(fmt::format("expected a name, found {}", describe(tok_)), tok_.offset);
      }
      targets.emplace_back(tok_.text);
      advance();
      if (!is_operator(",")) break;
      advance();
    }
    if (is_parenthesised) {
      if (!is_operator(")")) fail(fmt::format("expected `)`, found {}", describe(tok_)), tok_.offset);
      advance();
    }
  }

  Stmt* parse_set(std::size_t tag) {
    Stmt* stmt = compiled_->stmts.make();
    stmt->kind = StmtKind::kSet;
    stmt->offset = tag;
    advance();
    parse_targets(stmt->targets);
    // With two or more targets the '.' is left unread, so `a, b.c = x` fails for want of `=`. A
    // non-empty stmt->name later tells render_set that an attribute is written and not a variable.
    if (stmt->targets.size() == 1 && is_operator(".")) {
      // `set ns.attribute = value` writes into a namespace.
      advance();
      if (tok_.kind != Tok::kName) fail(fmt::format("expected an attribute name, found {}", describe(tok_)), tok_.offset);
      stmt->name = std::string(tok_.text);
      advance();
    }
    if (tok_.kind == Tok::kTagEnd && stmt->targets.size() == 1 && stmt->name.empty()) {
      // `{% set name %}...{% endset %}` takes the rendered body.
      Nest nest(*this, tag);
      expect_tag_end("%}");
      std::string_view stopped;
      stmt->bodies.push_back(parse_body({"endset"}, stopped));
      advance();
      expect_tag_end("%}");
      return stmt;
    }
    if (!is_operator("=")) fail(fmt::format("expected `=`, found {}", describe(tok_)), tok_.offset);
    advance();
    stmt->exprs.push_back(parse_tuple_or_expression());
    expect_tag_end("%}");
    return stmt;
  }

  // "(" NAME [= default], ... ")": the parameters of a macro or a caller.
  void parse_parameters(Stmt& stmt) {
    if (!is_operator("(")) fail(fmt::format("expected `(`, found {}", describe(tok_)), tok_.offset);
    Nest nest(*this, tok_.offset);
    advance();
    while (!is_operator(")")) {
      if (tok_.kind != Tok::kName || is_keyword(tok_.text)) {
        fail(fmt::format("expected a parameter name, found {}", describe(tok_)), tok_.offset);
      }
      stmt.targets.emplace_back(tok_.text);
      const std::size_t name_offset = tok_.offset;
      advance();
      Expr* fallback = nullptr;
      if (is_operator("=")) {
        advance();
        fallback = parse_expression();
      } else if (!stmt.exprs.empty() && stmt.exprs.back() != nullptr && stmt.kind == StmtKind::kMacro) {
        fail("parameter without a default follows one with a default", name_offset);
      }
      stmt.exprs.push_back(fallback);
      if (!is_operator(",")) break;
      advance();
    }
    if (!is_operator(")")) fail(fmt::format("expected `)`, found {}", describe(tok_)), tok_.offset);
    advance();
  }

  // The body of a macro or call block, noting which of `varargs`, `kwargs`
  // and `caller` it refers to.
  Body parse_callable_body(Stmt& stmt, std::string_view end) {
    std::uint8_t* outer = uses_;
    // While uses_ points here, references count for this callable; restoring it afterwards keeps
    // those of a nested macro out of the enclosing one. stmt must be the node that stays in the
    // tree, as call_macro reads its flags at run time.
    uses_ = &stmt.uses;
    std::string_view stopped;
    Body body = parse_body({end}, stopped);
    uses_ = outer;
    advance();
    // Another name after `endmacro` is not skipped, and expect_tag_end then rejects it.
    if (tok_.kind == Tok::kName && tok_.text == stmt.name) advance();  // `endmacro name`
    expect_tag_end("%}");
    return body;
  }

  Stmt* parse_macro(std::size_t tag) {
    Nest nest(*this, tag);
    Stmt* stmt = compiled_->stmts.make();
    stmt->kind = StmtKind::kMacro;
    stmt->offset = tag;
    advance();
    if (tok_.kind != Tok::kName || is_keyword(tok_.text)) {
      fail(fmt::format("expected a macro name, found {}", describe(tok_)), tok_.offset);
    }
    stmt->name = std::string(tok_.text);
    advance();
    parse_parameters(*stmt);
    expect_tag_end("%}");
    stmt->bodies.push_back(parse_callable_body(*stmt, "endmacro"));
    return stmt;
  }

  // {% call[(parameters)] macro(arguments) %}body{% endcall %}: the macro
  // runs with `caller` rendering the body.
  Stmt* parse_call_block(std::size_t tag) {
    Nest nest(*this, tag);
    Stmt* stmt = compiled_->stmts.make();
    stmt->kind = StmtKind::kCallBlock;
    stmt->offset = tag;
    advance();
    // The parameters come before the call in the source but after it in exprs, so they are
    // collected aside first. `{% call(a, b=1) m(x) %}` gives the expressions m(x), nullptr, 1 and
    // the targets a, b. call_macro relies on this order when it looks up defaults.
    Stmt parameters;
    parameters.kind = StmtKind::kCallBlock;
    if (is_operator("(")) parse_parameters(parameters);
    const std::size_t offset = tok_.offset;
    Expr* call = parse_postfix(parse_primary());
    // The expression has to be the call node itself, because the renderer hands `caller` to
    // exactly this node, found by its address.
    if (call->kind != ExprKind::kCall) fail("expected a call", offset);
    stmt->exprs.push_back(call);
    stmt->exprs.insert(stmt->exprs.end(), parameters.exprs.begin(), parameters.exprs.end());
    stmt->targets = std::move(parameters.targets);
    expect_tag_end("%}");
    stmt->bodies.push_back(parse_callable_body(*stmt, "endcall"));
    return stmt;
  }

  // {% filter f(args) | g %}body{% endfilter %}: the rendered body goes
  // through the filters.
  Stmt* parse_filter_block(std::size_t tag) {
    Nest nest(*this, tag);
    Stmt* stmt = compiled_->stmts.make();
    stmt->kind = StmtKind::kFilterBlock;
    stmt->offset = tag;
    advance();
    // The captured node stands for the rendered body at the innermost place, and each filter wraps
    // the chain so far: `f | g` becomes g applied to f applied to the body.
    Expr* chain = parse_filter(node(ExprKind::kCaptured, tok_.offset));
    std::size_t levels = 0;
    while (is_operator("|")) {
      add_level(levels, tok_.offset);
      advance();
      chain = parse_filter(chain);
    }
    stmt->exprs.push_back(chain);
    expect_tag_end("%}");
    std::string_view stopped;
    stmt->bodies.push_back(parse_body({"endfilter"}, stopped));
    advance();
    expect_tag_end("%}");
    return stmt;
  }


  // {% raw %}...{% endraw %}: the text between is output as it stands.
  void parse_raw(Body& body) {
    advance();
    expect_tag_end("%}");
    // From here the section is searched for "{%" and not read as tokens, so it may hold unfinished
    // tags. pos_ stays at the start of the raw text while from moves past openers that are not the
    // end.
    std::size_t from = pos_;
    while (true) {
      const std::size_t open = src_.find("{%", from);
      if (open == std::string_view::npos) fail("missing `endraw`", src_.size());
      std::size_t cursor = open + 2;
      const bool strips_before = cursor < src_.size() && src_[cursor] == '-';
      if (cursor < src_.size() && (src_[cursor] == '-' || src_[cursor] == '+')) ++cursor;
      while (cursor < src_.size() && is_space(src_[cursor])) ++cursor;
      if (src_.substr(cursor, 6) != "endraw") {
        from = open + 2;
        continue;
      }
      cursor += 6;
      while (cursor < src_.size() && is_space(src_[cursor])) ++cursor;
      bool strips_after = false;
      if (cursor < src_.size() && src_[cursor] == '-') {
        strips_after = true;
        ++cursor;
      }
      // `{% endrawx %}` passes the name test above, but the 'x' is no closer, so it remains part
      // of the raw text.
      if (src_.substr(cursor, 2) != "%}") {
        from = open + 2;
        continue;
      }
      // Until this call strip_next_ still holds the '-' of the opening `raw` tag. The flag of the
      // `endraw` tag may be stored only afterwards, or the first would be lost.
      add_text(body, pos_, open, strips_before);
      pos_ = cursor + 2;
      strip_next_ = strips_after;
      return;
    }
  }

  std::size_t tag_open_ = 0;
  // Set when a tag ends with '-' before its closer, and used up by the next add_text.
  bool strip_next_ = false;
};

}  // namespace

// The source and the name are copied into the result, so the caller's buffers need not outlive
// this call.
std::shared_ptr<const Template::Compiled> parse_template(std::string_view source, std::string_view name) {
  return Parser(source, name).run();
}

}  // namespace tarnwick::prompts::internal

namespace tarnwick::prompts {

Template Template::compile(std::string_view source, std::string_view name) {
  return Template(internal::parse_template(source, name));
}

// Each call runs a new Renderer over the same compiled tree, so variables and counters do not
// carry over between renders.
std::string Template::render(const nlohmann::json& context, const RenderLimits& limits) const {
  return internal::render_template(*compiled_, context, limits);
}

}  // namespace tarnwick::prompts
