// The expressions of the template language, by recursive descent.
#include "expression_parser.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "filters.hpp"

namespace tarnwick::prompts::internal {

// Builds the expression tree of a template tag with one method per precedence level, each calling
// the next tighter one: conditional, or, and, not, comparison, sums, ~, products, powers, then
// signs, postfixes and literals. A parse method starts on tok_, the current token, and leaves tok_
// on the first token it did not use, so its caller goes on from there. Nodes come from
// compiled_->exprs, which must be set before the first node is made, and are linked by plain
// pointers, so std::move on an Expr* merely copies it. depth_ is shared by the whole recursion.
Expr* ExpressionParser::node(ExprKind kind, std::size_t offset) const {
  Expr* expr = compiled_->exprs.make();
  expr->kind = kind;
  expr->offset = offset;
  return expr;
}

// Binary operators and filter chains are read in loops; each link adds a
// level to the tree, which rendering walks recursively.
void ExpressionParser::add_level(std::size_t& levels, std::size_t offset) {
  // The chain is added to the recursion still open: the fifth link of a chain read at depth 3 is
  // checked as 8. levels lives in the caller's loop, so nothing has to be undone afterwards.
  if (++levels + depth_ > kMaxNesting) {
    fail(fmt::format("template nested deeper than {} levels", kMaxNesting), offset);
  }
}

Expr* ExpressionParser::parse_tuple_or_expression() {
  const std::size_t offset = tok_.offset;
  auto first = parse_expression();
  if (!is_operator(",")) return first;
  auto tuple = node(ExprKind::kTuple, offset);
  tuple->children.push_back(std::move(first));
  while (is_operator(",")) {
    advance();
    // A comma right before the end of the tag is allowed, so `a,` gives a tuple of one.
    if (tok_.kind == Tok::kTagEnd) break;
    tuple->children.push_back(parse_expression());
  }
  return tuple;
}

// Reads `value if condition else other` into a node with the children value, condition, other.
// Without `else` there are just two children, so a reader of the node must check the count.
Expr* ExpressionParser::parse_expression() {
  Nest nest(*this, tok_.offset);
  auto value = parse_or();
  if (!is_name("if")) return value;
  auto condition = node(ExprKind::kCondition, tok_.offset);
  advance();
  condition->children.push_back(std::move(value));
  condition->children.push_back(parse_or());
  if (is_name("else")) {
    advance();
    // Recursing here makes the form group to the right: `a if x else b if y else c` means `a if x
    // else (b if y else c)`.
    condition->children.push_back(parse_expression());
  }
  return condition;
}

// Groups to the left: `a or b or c` becomes `(a or b) or c`. Operands come from parse_and, so
// `and` binds tighter.
Expr* ExpressionParser::parse_or() {
  auto left = parse_and();
  std::size_t levels = 0;
  while (is_name("or")) {
    add_level(levels, tok_.offset);
    auto joined = node(ExprKind::kOr, tok_.offset);
    advance();
    joined->children.push_back(std::move(left));
    joined->children.push_back(parse_and());
    left = std::move(joined);
  }
  return left;
}

Expr* ExpressionParser::parse_and() {
  auto left = parse_not();
  std::size_t levels = 0;
  while (is_name("and")) {
    add_level(levels, tok_.offset);
    auto joined = node(ExprKind::kAnd, tok_.offset);
    advance();
    joined->children.push_back(std::move(left));
    joined->children.push_back(parse_not());
    left = std::move(joined);
  }
  return left;
}

// `not` covers a whole comparison, so `not a == b` negates `a == b`. Repeated `not` recurses,
// hence the Nest guard.
Expr* ExpressionParser::parse_not() {
  if (!is_name("not")) return parse_compare();
  Nest nest(*this, tok_.offset);
  auto negated = node(ExprKind::kNot, tok_.offset);
  advance();
  negated->children.push_back(parse_not());
  return negated;
}

// Says which comparison starts at the current token without consuming its last token. For `not in`
// the `not` has already been passed and tok_ stands on `in`, so one advance() in parse_compare
// finishes either form.
std::optional<CompareOp> ExpressionParser::compare_operator() {
  if (tok_.kind == Tok::kOperator) {
    if (tok_.text == "==") return CompareOp::kEqual;
    if (tok_.text == "!=") return CompareOp::kNotEqual;
    if (tok_.text == "<") return CompareOp::kLess;
    if (tok_.text == "<=") return CompareOp::kLessEqual;
    if (tok_.text == ">") return CompareOp::kGreater;
    if (tok_.text == ">=") return CompareOp::kGreaterEqual;
    return std::nullopt;
  }
  if (is_name("in")) return CompareOp::kIn;
  if (is_name("not")) {
    // "not in": look one token ahead.
    const std::size_t saved_pos = pos_;
    const Token saved = tok_;
    advance();
    if (is_name("in")) return CompareOp::kNotIn;
    // Position and token have to be restored together, or the next advance() would read from the
    // wrong place.
    pos_ = saved_pos;
    tok_ = saved;
  }
  return std::nullopt;
}

// Collects a chain into one node: `1 < x < 5` gives the children 1, x, 5 and two operators, so
// there is one more child than there are operators. Without an operator the operand is returned
// bare.
Expr* ExpressionParser::parse_compare() {
  const std::size_t offset = tok_.offset;
  auto first = parse_math1();
  std::optional<CompareOp> op = compare_operator();
  if (!op) return first;
  auto compare = node(ExprKind::kCompare, offset);
  compare->children.push_back(std::move(first));
  std::size_t levels = 0;
  while (op) {
    add_level(levels, tok_.offset);
    // Steps over the operator, or over the `in` that compare_operator stopped on.
    advance();
    compare->compare_ops.push_back(*op);
    compare->children.push_back(parse_math1());
    op = compare_operator();
  }
  return compare;
}

Expr* ExpressionParser::binary(BinaryOp op, Expr* left, Expr* right, std::size_t offset) {
  auto joined = node(ExprKind::kBinary, offset);
  joined->children.reserve(2);
  joined->op = op;
  joined->children.push_back(std::move(left));
  joined->children.push_back(std::move(right));
  return joined;
}

// Groups to the left, so `a - b - c` is `(a - b) - c`. Operands come from parse_concat, so `1 + 2
// ~ 3` reads as `1 + (2 ~ 3)`.
Expr* ExpressionParser::parse_math1() {
  auto left = parse_concat();
  std::size_t levels = 0;
  while (is_operator("+") || is_operator("-")) {
    add_level(levels, tok_.offset);
    // The operator and its offset are taken before advance() replaces tok_.
    const BinaryOp op = tok_.text == "+" ? BinaryOp::kAdd : BinaryOp::kSubtract;
    const std::size_t offset = tok_.offset;
    advance();
    left = binary(op, std::move(left), parse_concat(), offset);
  }
  return left;
}

Expr* ExpressionParser::parse_concat() {
  auto left = parse_math2();
  std::size_t levels = 0;
  while (is_operator("~")) {
    add_level(levels, tok_.offset);
    const std::size_t offset = tok_.offset;
    advance();
    left = binary(BinaryOp::kConcat, std::move(left), parse_math2(), offset);
  }
  return left;
}

Expr* ExpressionParser::parse_math2() {
  auto left = parse_pow();
  std::size_t levels = 0;
  while (is_operator("*") || is_operator("/") || is_operator("//") || is_operator("%")) {
    add_level(levels, tok_.offset);
    const BinaryOp op = tok_.text == "*"   ? BinaryOp::kMultiply
                        : tok_.text == "/" ? BinaryOp::kDivide
                        : tok_.text == "//" ? BinaryOp::kFloorDivide
                                            : BinaryOp::kModulo;
    const std::size_t offset = tok_.offset;
    advance();
    left = binary(op, std::move(left), parse_pow(), offset);
  }
  return left;
}

// Powers group to the left too: `2 ** 3 ** 2` is `(2 ** 3) ** 2`, that is 64. The operands carry
// their own signs, so `-2 ** 2` squares -2.
Expr* ExpressionParser::parse_pow() {
  auto left = parse_unary();
  std::size_t levels = 0;
  while (is_operator("**")) {
    add_level(levels, tok_.offset);
    const std::size_t offset = tok_.offset;
    advance();
    left = binary(BinaryOp::kPower, std::move(left), parse_unary(), offset);
  }
  return left;
}

// A sign binds tighter than filters and tests, as in Jinja: `-3 | abs` is 3.
Expr* ExpressionParser::parse_unary(bool with_filters) {
  Expr* value = nullptr;
  if (is_operator("-") || is_operator("+")) {
    Nest nest(*this, tok_.offset);
    value = node(tok_.text == "-" ? ExprKind::kNegate : ExprKind::kPlus, tok_.offset);
    advance();
    // The operand is read without filters, leaving them to the outermost sign; in `- -3 | abs` the
    // filter sees the whole signed value.
    value->children.push_back(parse_unary(false));
  } else {
    value = parse_postfix(parse_primary());
  }
  if (!with_filters) return value;
  // Filters and tests attach to a single operand, not to the sum around it: `a + b | upper`
  // applies the filter to `b` alone. They may be mixed, each wrapping the value read so far.
  std::size_t levels = 0;
  while (true) {
    if (is_operator("|")) {
      add_level(levels, tok_.offset);
      advance();
      value = parse_filter(std::move(value));
    } else if (is_name("is")) {
      add_level(levels, tok_.offset);
      advance();
      value = parse_test(std::move(value));
    } else {
      return value;
    }
  }
}

Expr* ExpressionParser::parse_filter(Expr* value) {
  if (tok_.kind != Tok::kName) fail(fmt::format("expected a filter name, found {}", describe(tok_)), tok_.offset);
  auto filter = node(ExprKind::kFilter, tok_.offset);
  filter->text = std::string(tok_.text);
  // Names are resolved while parsing, so an unknown filter is reported even in a branch that would
  // not be rendered.
  filter->filter = find_filter(filter->text);
  if (filter->filter == nullptr) fail(fmt::format("unknown filter `{}`", filter->text), tok_.offset);
  advance();
  // The filtered value is the first child; the arguments follow it.
  filter->children.push_back(std::move(value));
  if (is_operator("(")) parse_arguments(*filter);
  return filter;
}

Expr* ExpressionParser::parse_test(Expr* value) {
  auto test = node(ExprKind::kTest, tok_.offset);
  if (is_name("not")) {
    // For a test node the integer field marks `is not`; the name in text stays the plain one.
    test->integer = 1;
    advance();
  }
  std::string name;
  if (tok_.kind == Tok::kName) {
    name = std::string(tok_.text);
  } else if (tok_.kind == Tok::kOperator &&
             (tok_.text == "==" || tok_.text == "!=" || tok_.text == "<" || tok_.text == "<=" ||
              tok_.text == ">" || tok_.text == ">=")) {
    name = std::string(tok_.text);
  } else {
    fail(fmt::format("expected a test name, found {}", describe(tok_)), tok_.offset);
  }
  test->test = find_test(name);
  if (test->test == nullptr) fail(fmt::format("unknown test `{}`", name), tok_.offset);
  test->text = std::move(name);
  advance();
  test->children.push_back(std::move(value));
  if (is_operator("(")) {
    parse_arguments(*test);
  } else if (tok_.kind == Tok::kString || tok_.kind == Tok::kInteger || tok_.kind == Tok::kFloat ||
             (tok_.kind == Tok::kName && !is_keyword(tok_.text))) {
    // One argument without parentheses: `x is divisibleby 3`.
    test->children.push_back(parse_postfix(parse_primary()));
  }
  return test;
}

// "(" args ")": positional arguments, then name=value keywords.
void ExpressionParser::parse_arguments(Expr& call) {
  // Appends to the children already in call and leaves keyword names in call.keywords. The keyword
  // values are the last children, in the same order as the names: `f(1, b=2)` gives the children
  // f, 1, 2 and the keyword b. Whoever evaluates the call counts back from the end to match them.
  Nest nest(*this, tok_.offset);
  advance();  // "("
  while (!is_operator(")")) {
    if (tok_.kind == Tok::kName && !is_keyword(tok_.text)) {
      const std::size_t saved_pos = pos_;
      const Token saved = tok_;
      // A name starts a keyword argument just when `=` follows, which takes one token of
      // lookahead; otherwise the state is put back and the name is read as an expression.
      advance();
      if (is_operator("=")) {
        call.keywords.emplace_back(saved.text);
        advance();
        call.children.push_back(parse_expression());
        if (!is_operator(",")) break;
        advance();
        continue;
      }
      pos_ = saved_pos;
      tok_ = saved;
    }
    // The pairing of names with the last children holds only if no positional value comes after
    // them.
    if (!call.keywords.empty()) fail("positional argument after a keyword argument", tok_.offset);
    call.children.push_back(parse_expression());
    if (!is_operator(",")) break;
    // The loop tests for the closer again after a comma, so `f(a,)` is accepted.
    advance();
  }
  if (!is_operator(")")) fail(fmt::format("expected `)`, found {}", describe(tok_)), tok_.offset);
  advance();
}

// Applies `.name`, `.0`, `[...]` and `(...)` from left to right, each wrapping the value so far:
// `a.b(1)` is a call whose first child is the attribute node.
Expr* ExpressionParser::parse_postfix(Expr* value) {
  std::size_t levels = 0;
  while (true) {
    if (is_operator(".")) {
      add_level(levels, tok_.offset);
      const std::size_t offset = tok_.offset;
      advance();
      if (tok_.kind == Tok::kName) {
        auto attribute = node(ExprKind::kAttribute, offset);
        attribute->text = std::string(tok_.text);
        attribute->children.push_back(std::move(value));
        value = std::move(attribute);
      } else if (tok_.kind == Tok::kInteger) {
        // `x.0` builds the same kind of node as `x[0]`.
        auto item = node(ExprKind::kItem, offset);
        item->children.push_back(std::move(value));
        auto index = node(ExprKind::kInteger, tok_.offset);
        index->integer = tok_.integer;
        item->children.push_back(std::move(index));
        value = std::move(item);
      } else {
        fail(fmt::format("expected an attribute name, found {}", describe(tok_)), tok_.offset);
      }
      advance();
    } else if (is_operator("[")) {
      add_level(levels, tok_.offset);
      value = parse_subscript(std::move(value));
    } else if (is_operator("(")) {
      add_level(levels, tok_.offset);
      auto call = node(ExprKind::kCall, tok_.offset);
      call->children.push_back(std::move(value));
      parse_arguments(*call);
      value = std::move(call);
    } else {
      return value;
    }
  }
}

// Reads an index or a slice. parts counts the colons passed and picks the bound being read; a
// bound left out stays null, so `x[::2]` fills bounds[2] alone.
Expr* ExpressionParser::parse_subscript(Expr* value) {
  Nest nest(*this, tok_.offset);
  const std::size_t offset = tok_.offset;
  advance();  // "["
  Expr* bounds[3] = {nullptr, nullptr, nullptr};
  std::size_t parts = 0;
  bool is_slice = false;
  while (true) {
    if (!is_operator(":") && !is_operator("]")) bounds[parts] = parse_expression();
    // Two colons are the limit; a third one ends the loop and fails the check for `]`.
    if (is_operator(":") && parts < 2) {
      is_slice = true;
      ++parts;
      advance();
      continue;
    }
    break;
  }
  if (!is_operator("]")) fail(fmt::format("expected `]`, found {}", describe(tok_)), tok_.offset);
  advance();
  if (!is_slice) {
    if (!bounds[0]) fail("expected an index", offset);
    auto item = node(ExprKind::kItem, offset);
    item->children.push_back(std::move(value));
    item->children.push_back(std::move(bounds[0]));
    return item;
  }
  auto slice = node(ExprKind::kSlice, offset);
  slice->children.push_back(std::move(value));
  // Missing bounds become none nodes, so a slice has four children whatever was written: `x[::2]`
  // gives x, none, none, 2.
  for (auto& bound : bounds) slice->children.push_back(bound ? std::move(bound) : node(ExprKind::kNone, offset));
  return slice;
}

Expr* ExpressionParser::parse_primary() {
  const std::size_t offset = tok_.offset;
  switch (tok_.kind) {
    case Tok::kString: {
      auto literal = node(ExprKind::kString, offset);
      // The token's value can be moved out, as advance() replaces the token next.
      literal->text = std::move(tok_.value);
      advance();
      // Adjacent string literals join, as in Python.
      while (tok_.kind == Tok::kString) {
        literal->text += tok_.value;
        advance();
      }
      return literal;
    }
    case Tok::kInteger: {
      auto literal = node(ExprKind::kInteger, offset);
      literal->integer = tok_.integer;
      advance();
      return literal;
    }
    case Tok::kFloat: {
      auto literal = node(ExprKind::kFloat, offset);
      literal->number = tok_.number;
      advance();
      return literal;
    }
    case Tok::kName: {
      const std::string_view name = tok_.text;
      if (name == "true" || name == "True" || name == "false" || name == "False") {
        auto literal = node(ExprKind::kBool, offset);
        // Booleans are kept in the integer field as 1 or 0.
        literal->integer = name[0] == 't' || name[0] == 'T';
        advance();
        return literal;
      }
      if (name == "none" || name == "None") {
        advance();
        return node(ExprKind::kNone, offset);
      }
      // Checked after the literal names, which are handled above whether or not they count as
      // keywords.
      if (is_keyword(name)) fail(fmt::format("unexpected `{}`", name), offset);
      auto variable = node(ExprKind::kName, offset);
      variable->text = std::string(name);
      // Records that the macro or call block being read mentions these names; uses_ is null when
      // nobody asks for the record.
      if (uses_ != nullptr) {
        if (name == "varargs") *uses_ |= kUsesVarargs;
        if (name == "kwargs") *uses_ |= kUsesKwargs;
        if (name == "caller") *uses_ |= kUsesCaller;
      }
      advance();
      return variable;
    }
    case Tok::kOperator:
      if (tok_.text == "(") return parse_parenthesised();
      if (tok_.text == "[") return parse_sequence(ExprKind::kList, "]");
      if (tok_.text == "{") return parse_dict();
      break;
    default:
      break;
  }
  // No return follows, so this relies on fail not coming back.
  fail(fmt::format("unexpected {}", describe(tok_)), offset);
}

// The comma makes the tuple, not the parentheses: `(a)` is `a` itself with no node of its own,
// `(a,)` is a tuple of one, and `()` is the empty tuple.
Expr* ExpressionParser::parse_parenthesised() {
  Nest nest(*this, tok_.offset);
  const std::size_t offset = tok_.offset;
  advance();
  if (is_operator(")")) {
    advance();
    return node(ExprKind::kTuple, offset);
  }
  auto first = parse_expression();
  if (is_operator(")")) {
    advance();
    return first;
  }
  auto tuple = node(ExprKind::kTuple, offset);
  tuple->children.push_back(std::move(first));
  while (is_operator(",")) {
    advance();
    if (is_operator(")")) break;
    tuple->children.push_back(parse_expression());
  }
  if (!is_operator(")")) fail(fmt::format("expected `)`, found {}", describe(tok_)), tok_.offset);
  advance();
  return tuple;
}

// Reads items up to closer; empty sequences and a trailing comma are accepted.
Expr* ExpressionParser::parse_sequence(ExprKind kind, std::string_view closer) {
  Nest nest(*this, tok_.offset);
  auto list = node(kind, tok_.offset);
  advance();
  while (!is_operator(closer)) {
    list->children.push_back(parse_expression());
    if (!is_operator(",")) break;
    advance();
  }
  if (!is_operator(closer)) fail(fmt::format("expected `{}`, found {}", closer, describe(tok_)), tok_.offset);
  advance();
  return list;
}

// Keys and values alternate in the children, so `{"a": 1, "b": 2}` has four. Keys may be any
// expression, and repeated keys are all kept in the tree.
Expr* ExpressionParser::parse_dict() {
  Nest nest(*this, tok_.offset);
  auto dict = node(ExprKind::kDict, tok_.offset);
  advance();
  while (!is_operator("}")) {
    dict->children.push_back(parse_expression());
    if (!is_operator(":")) fail(fmt::format("expected `:`, found {}", describe(tok_)), tok_.offset);
    advance();
    dict->children.push_back(parse_expression());
    if (!is_operator(",")) break;
    advance();
  }
  if (!is_operator("}")) fail(fmt::format("expected `}}`, found {}", describe(tok_)), tok_.offset);
  advance();
  return dict;
}

}  // namespace tarnwick::prompts::internal
