/*
 * Factory functions for each kind of expression node. Each one starts from a default node of its
 * kind and fills only the fields that kind uses, in the layout the header's accessors read: the
 * name or operator goes in text, and operands go in args.
 */
#include "kelvoengine/parser/ast.h"

namespace kelvoengine::ast {

namespace {
Expr node(Expr::Kind kind) {
  Expr e;
  e.kind = kind;
  return e;
}
}  // namespace

Expr Expr::literal(Value v) {
  Expr e = node(Kind::Literal);
  e.value = std::move(v);
  return e;
}

Expr Expr::placeholder() { return node(Kind::Placeholder); }

Expr Expr::named_param(std::string name) {
  Expr e = node(Kind::NamedParam);
  e.text = std::move(name);
  return e;
}

Expr Expr::column(std::string name) {
  Expr e = node(Kind::Column);
  e.text = std::move(name);
  return e;
}

Expr Expr::excluded(std::string name) {
  Expr e = node(Kind::Excluded);
  e.text = std::move(name);
  return e;
}

Expr Expr::binop(std::string op, Expr left, Expr right) {
  Expr e = node(Kind::BinOp);
  e.text = std::move(op);
  // left() and right() read args[0] and args[1], so the order of these pushes decides which
  // operand is which.
  e.args.reserve(2);
  e.args.push_back(std::move(left));
  e.args.push_back(std::move(right));
  return e;
}

Expr Expr::unary(std::string op, Expr operand) {
  Expr e = node(Kind::Unary);
  e.text = std::move(op);
  e.args.push_back(std::move(operand));
  return e;
}

Expr Expr::is_null(Expr operand, bool negated) {
  Expr e = node(Kind::IsNull);
  e.args.push_back(std::move(operand));
  e.negated = negated;
  return e;
}

Expr Expr::in_list(Expr operand, std::vector<Expr> items) {
  Expr e = node(Kind::InList);
  e.args.reserve(items.size() + 1);
  // The operand goes first so that items() can skip it by taking args from index 1 on.
  e.args.push_back(std::move(operand));
  for (Expr& item : items) e.args.push_back(std::move(item));
  return e;
}

Expr Expr::coalesce(Expr a, Expr b) {
  Expr e = node(Kind::Coalesce);
  e.args.reserve(2);
  e.args.push_back(std::move(a));
  e.args.push_back(std::move(b));
  return e;
}

Expr Expr::function(std::string name, std::vector<Expr> args) {
  Expr e = node(Kind::Function);
  e.text = std::move(name);
  // Function arguments are moved in as given, in call order, and their count is not checked here.
  e.args = std::move(args);
  return e;
}

}  // namespace kelvoengine::ast
