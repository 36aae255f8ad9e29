// The compiled form of a template: a small tree of statements and
// expressions, owned by the compiled template and read-only once built.
// Nodes keep the byte offset of their source so that render errors can name
// a line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tarnwick/prompts/template.hpp"

namespace tarnwick::prompts::internal {

enum class ExprKind : std::uint8_t {
  kString,    // text
  kInteger,   // integer
  kFloat,     // number
  kBool,      // integer: 0 or 1
  kNone,
  kName,      // text
  kAttribute, // children[0].text
  kItem,      // children[0][children[1]]
  kSlice,     // children[0][children[1]:children[2]:children[3]]; kNone children for absent bounds
  kCall,      // children[0](children[1..]); names of keyword arguments in `keywords`
  kFilter,    // children[0] | filter(children[1..], keywords)
  kTest,      // children[0] is [not] test(children[1..]); integer 1 when negated
  kList,      // [children...]
  kTuple,     // (children...)
  kDict,      // {children[0]: children[1], ...}
  kNot,
  kNegate,
  kPlus,      // unary +
  kBinary,    // children[0] op children[1]; op in `op`
  kAnd,
  kOr,
  kCompare,   // children[0] ops[0] children[1] ops[1] children[2] ...
  kCondition, // children[0] if children[1] else children[2] (absent else: 2 children)
  kCaptured,  // the rendered body of the enclosing filter block
};

enum class BinaryOp : std::uint8_t { kAdd, kSubtract, kMultiply, kDivide, kFloorDivide, kModulo, kPower, kConcat };
struct Filter;
struct Test;

enum class CompareOp : std::uint8_t { kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual, kIn, kNotIn };

struct Expr {
  ExprKind kind = ExprKind::kNone;
  std::size_t offset = 0;
  std::string text;
  std::int64_t integer = 0;
  double number = 0;
  BinaryOp op = BinaryOp::kAdd;
  std::vector<CompareOp> compare_ops;
  std::vector<std::string> keywords;  // names of the last keywords.size() arguments
  std::vector<Expr*> children;
  const Filter* filter = nullptr;  // kFilter, found when the template compiles
  const Test* test = nullptr;      // kTest
};

enum class StmtKind : std::uint8_t { kText, kOutput, kIf, kFor, kSet, kMacro, kCallBlock, kFilterBlock };

// What a macro body refers to, which decides the arguments it accepts.
inline constexpr std::uint8_t kUsesVarargs = 1;
inline constexpr std::uint8_t kUsesKwargs = 2;
inline constexpr std::uint8_t kUsesCaller = 4;

struct Stmt;
using Body = std::vector<Stmt*>;

struct Stmt {
  StmtKind kind = StmtKind::kText;
  std::size_t offset = 0;
  std::string_view view;             // kText: a view into the compiled source
  // kOutput: [expr]; kIf: conditions; kFor: [iterable, filter?]; kSet: [value] (none for a block set);
  // kMacro: one default per parameter (nullptr for none); kCallBlock: [call, caller defaults...];
  // kFilterBlock: [the filters over a kCaptured leaf]
  std::vector<Expr*> exprs;
  // kIf: one per condition, then else; kFor: [body, else]; kSet (block set), kMacro, kCallBlock,
  // kFilterBlock: [body]
  std::vector<Body> bodies;
  std::vector<std::string> targets;  // kFor, kSet: the names assigned; kMacro, kCallBlock: the parameters
  std::string name;                  // kMacro: its name; kSet: the attribute of `set ns.attribute`
  std::uint8_t uses = 0;             // kMacro, kCallBlock: kUses... bits
  bool is_recursive = false;         // kFor: `loop(items)` renders the body again
};

// Nodes are allocated in blocks owned by the compiled template: one
// allocation per block instead of one per node, and none freed one by one.
template <class Node>
class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena() {
    for (std::size_t block = 0; block < blocks_.size(); ++block) {
      const std::size_t count = block + 1 == blocks_.size() ? used_ : kBlock;
      Node* nodes = reinterpret_cast<Node*>(blocks_[block].get());
      for (std::size_t index = 0; index < count; ++index) nodes[index].~Node();
    }
  }

  // A new default node, constructed in place.
  Node* make() {
    if (blocks_.empty() || used_ == kBlock) {
      blocks_.push_back(std::make_unique_for_overwrite<Storage[]>(kBlock));
      used_ = 0;
    }
    return new (&blocks_.back()[used_++]) Node();
  }

 private:
  struct alignas(Node) Storage {
    unsigned char bytes[sizeof(Node)];
  };
  static constexpr std::size_t kBlock = 16;
  std::vector<std::unique_ptr<Storage[]>> blocks_;
  std::size_t used_ = 0;
};

}  // namespace tarnwick::prompts::internal

namespace tarnwick::prompts {

struct Template::Compiled {
  std::string source;
  std::string name;
  internal::NodeArena<internal::Expr> exprs;
  internal::NodeArena<internal::Stmt> stmts;
  internal::Body body;
};

}  // namespace tarnwick::prompts

namespace tarnwick::prompts::internal {

// The line and column (1-based, columns in characters) of a byte offset.
std::pair<std::size_t, std::size_t> position_of(std::string_view source, std::size_t offset);

// Compiles `source`; throws TemplateError.
std::shared_ptr<const Template::Compiled> parse_template(std::string_view source, std::string_view name);

// Renders a compiled template; throws TemplateError.
std::string render_template(const Template::Compiled& compiled, const nlohmann::json& context,
                            const RenderLimits& limits);

}  // namespace tarnwick::prompts::internal
