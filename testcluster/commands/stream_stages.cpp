#include "testcluster/commands/stream_stages.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "testcluster/query/compare.h"
#include "testcluster/query/expression.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/path.h"
#include "testcluster/query/pipeline.h"

namespace testcluster {

// An aggregation expression, compiled.
struct CompiledFilter::Expr {
  enum class Kind {
    kConstant,
    kPath,
    kAnd,
    kOr,
    kNot,
    kCompare,
    kStartsWith,
    kCall,       // another list operator, applied to its arguments' values
    kKeyString,  // $_internalKeyStringValue of its input, without a collation
    kInterpreted
  };
  Kind kind = Kind::kInterpreted;
  const Value* source = nullptr;   // the expression as written
  std::vector<std::string> parts;  // kPath: the field path's components
  std::vector<Expr> args;
  // kCompare: which signs of the comparison pass (less, equal, greater).
  bool lt = false, eq = false, gt = false;
  std::string prefix;                // kStartsWith
  const ListOperator* op = nullptr;  // kCall
};

namespace {

bool IsOperators(const Value& v) {
  return v.type == Type::kDocument && !v.doc.empty() && !v.doc.fields()[0].key.empty() &&
         v.doc.fields()[0].key[0] == '$';
}

std::vector<std::string> Parts(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view p : SplitPath(path)) out.emplace_back(p);
  return out;
}

// What a compiled expression yields: a value of the document or the expression lent, one
// computed held, or neither for a missing value.
struct Got {
  const Value* lent = nullptr;
  std::optional<Value> held;
  const Value* get() const { return held ? &*held : lent; }
};

const Value& UndefinedValue() {
  static const Value undef = [] {
    Value u;
    u.type = Type::kUndefined;
    return u;
  }();
  return undef;
}

using Expr = CompiledFilter::Expr;

// The prefix of a prefix test {$eq: [0, {$indexOfCP: [<path>, <prefix>, 0, 1]}]} (either way
// round, the prefix not empty), which is 0 exactly when the string at the path starts with the
// prefix: the match must begin at the first code point. Null for any other expression.
const Value* PrefixTested(const Value& operand, const Value** path) {
  if (operand.type != Type::kArray || operand.doc.size() != 2) return nullptr;
  const Value& a = operand.doc.fields()[0].value;
  const Value& b = operand.doc.fields()[1].value;
  auto zero = [](const Value& v) { return v.type == Type::kInt32 && v.num == 0; };
  const Value* call = zero(a) ? &b : zero(b) ? &a : nullptr;
  if (call == nullptr || call->type != Type::kDocument || call->doc.size() != 1 ||
      call->doc.fields()[0].key != "$indexOfCP") {
    return nullptr;
  }
  const Value& args = call->doc.fields()[0].value;
  if (args.type != Type::kArray || args.doc.size() != 4) return nullptr;
  const Value& input = args.doc.fields()[0].value;
  const Value& prefix = args.doc.fields()[1].value;
  if (input.type != Type::kString || !input.str.starts_with("$") || input.str.starts_with("$$") ||
      prefix.type != Type::kString || prefix.str.empty() || !zero(args.doc.fields()[2].value) ||
      args.doc.fields()[3].value.type != Type::kInt32 || args.doc.fields()[3].value.num != 1) {
    return nullptr;
  }
  *path = &input;
  return &prefix;
}

// True for a value that evaluates to itself: not a reference, an array or a document.
bool SelfEvaluating(const Value& v) {
  if (v.type == Type::kArray || v.type == Type::kDocument) return false;
  return v.type != Type::kString || !v.str.starts_with("$");
}

// `depth` counts levels from the $expr's value, as the interpreter counts them.
Expr CompileExpr(const Value& e, int depth = 0) {
  Expr out;
  out.source = &e;
  if (e.type == Type::kString) {
    if (!e.str.starts_with("$")) {
      out.kind = Expr::Kind::kConstant;
    } else if (!e.str.starts_with("$$") && e.str.size() > 1) {
      out.kind = Expr::Kind::kPath;
      out.parts = Parts(std::string_view(e.str).substr(1));
    }
    return out;
  }
  if (e.type != Type::kDocument && e.type != Type::kArray) {
    out.kind = Expr::Kind::kConstant;
    return out;
  }
  if (e.type == Type::kArray) {
    // An array of constants is its own value; any other array is the interpreter's.
    bool constant = depth < kMaxExpressionDepth || e.doc.empty();
    for (size_t i = 0; constant && i < e.doc.size(); ++i) {
      constant = SelfEvaluating(e.doc.fields()[i].value);
    }
    if (constant) out.kind = Expr::Kind::kConstant;
    return out;
  }
  if (e.doc.size() != 1) return out;
  const std::string& name = e.doc.fields()[0].key;
  const Value& operand = e.doc.fields()[0].value;
  // An operand that is not an array is the operator's one argument.
  std::vector<const Value*> operands;
  if (operand.type == Type::kArray) {
    for (const Field& f : operand.doc.fields()) operands.push_back(&f.value);
  } else {
    operands.push_back(&operand);
  }
  size_t n = operands.size();
  struct Sign {
    std::string_view name;
    bool lt, eq, gt;
  };
  static constexpr Sign kSigns[] = {{"$eq", false, true, false}, {"$ne", true, false, true},
                                    {"$gt", false, false, true}, {"$gte", false, true, true},
                                    {"$lt", true, false, false}, {"$lte", true, true, false}};
  if (name == "$and" || name == "$or") {
    out.kind = name == "$and" ? Expr::Kind::kAnd : Expr::Kind::kOr;
  } else if (name == "$not" && n == 1) {
    out.kind = Expr::Kind::kNot;
  } else {
    const Value* path = nullptr;
    if (const Value* prefix = name == "$eq" ? PrefixTested(operand, &path) : nullptr) {
      out.kind = Expr::Kind::kStartsWith;
      out.prefix = prefix->str;
      out.args.push_back(CompileExpr(*path));
      return out;
    }
    for (const Sign& s : kSigns) {
      if (name == s.name && n == 2) {
        out.kind = Expr::Kind::kCompare;
        out.lt = s.lt;
        out.eq = s.eq;
        out.gt = s.gt;
      }
    }
    if (out.kind != Expr::Kind::kCompare) {
      if (name == "$_internalKeyStringValue") {
        // Only its one required argument: a collation is the interpreter's.
        if (operand.type != Type::kDocument || operand.doc.size() != 1 ||
            operand.doc.fields()[0].key != "input") {
          return out;
        }
        out.kind = Expr::Kind::kKeyString;
        out.args.push_back(CompileExpr(operand.doc.fields()[0].value, depth + 1));
        return out;
      }
      out.op = FindListOperator(name, n);
      if (out.op == nullptr) return out;
      out.kind = Expr::Kind::kCall;
    }
  }
  for (const Value* a : operands) out.args.push_back(CompileExpr(*a, depth + 1));
  return out;
}

// Adds the top-level fields e reads to *fields; false when that is not known (some part of it is
// the interpreter's, which may read the whole document).
bool FieldsRead(const Expr& e, std::vector<std::string>* fields) {
  switch (e.kind) {
    case Expr::Kind::kConstant:
      return true;
    case Expr::Kind::kPath:
      // A path that meets an array goes to the interpreter, which reads the same path.
      fields->push_back(e.parts[0]);
      return true;
    case Expr::Kind::kInterpreted:
      return false;
    default:
      for (const Expr& a : e.args) {
        if (!FieldsRead(a, fields)) return false;
      }
      return true;
  }
}

base::Error Eval(const Expr& e, const Document& root, Got* out);

// Truth values are lent from two constants.
const Value* BoolValue(bool b) {
  static const Value kTrue = Value::Bool(true);
  static const Value kFalse = Value::Bool(false);
  return b ? &kTrue : &kFalse;
}

base::Error Interpret(const Value& e, const Document& root, Got* out) {
  base::Result<std::optional<Value>> v = EvaluateExpression(e, root);
  if (!v) return v.error();
  out->held = std::move(*v);
  return nullptr;
}

// Counted in code points as $indexOfCP counts them: the first occurrence of the prefix must have
// none before it, and the end index 1 must fall within the string.
bool StartsWithPrefix(std::string_view str, std::string_view prefix) {
  auto points = [](std::string_view t) {
    size_t n = 0;
    for (char c : t) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    return n;
  };
  size_t at = str.find(prefix);
  return at != std::string_view::npos && points(str.substr(0, at)) == 0 && points(str) > 0;
}

// The logical value of e into *out (false for a missing value). The logical operators and the
// comparisons answer here without making a value.
base::Error Truth(const Expr& e, const Document& root, bool* out) {
  switch (e.kind) {
    case Expr::Kind::kAnd:
    case Expr::Kind::kOr: {
      bool want = e.kind == Expr::Kind::kOr;
      for (const Expr& a : e.args) {
        bool t = false;
        if (base::Error err = Truth(a, root, &t)) return err;
        if (t == want) {
          *out = want;
          return nullptr;
        }
      }
      *out = !want;
      return nullptr;
    }
    case Expr::Kind::kNot: {
      bool t = false;
      if (base::Error err = Truth(e.args[0], root, &t)) return err;
      *out = !t;
      return nullptr;
    }
    case Expr::Kind::kCompare: {
      Got a, b;
      if (base::Error err = Eval(e.args[0], root, &a)) return err;
      if (base::Error err = Eval(e.args[1], root, &b)) return err;
      // A missing value orders as undefined does.
      const Value* x = a.get();
      const Value* y = b.get();
      int r =
          CompareValues(x != nullptr ? *x : UndefinedValue(), y != nullptr ? *y : UndefinedValue());
      *out = (r < 0 && e.lt) || (r == 0 && e.eq) || (r > 0 && e.gt);
      return nullptr;
    }
    case Expr::Kind::kStartsWith: {
      Got in;
      if (base::Error err = Eval(e.args[0], root, &in)) return err;
      const Value* v = in.get();
      // Anything but a string (null, or the wrong type's error) is the interpreter's.
      if (v != nullptr && v->type == Type::kString) {
        *out = StartsWithPrefix(v->str, e.prefix);
        return nullptr;
      }
      break;
    }
    default:
      break;
  }
  Got g;
  if (base::Error err = Eval(e, root, &g)) return err;
  const Value* v = g.get();
  *out = v != nullptr && Truthy(*v);
  return nullptr;
}

// e's value into *out (left empty for a missing value). REQUIRES: *out is empty.
base::Error Eval(const Expr& e, const Document& root, Got* out) {
  switch (e.kind) {
    case Expr::Kind::kConstant:
      out->lent = e.source;
      return nullptr;
    case Expr::Kind::kPath: {
      // Through documents only: a path that meets an array maps over it, which the interpreter
      // does.
      const Value* v = root.Get(e.parts[0]);
      for (size_t i = 1; v != nullptr && i < e.parts.size(); ++i) {
        if (v->type == Type::kArray) return Interpret(*e.source, root, out);
        v = v->type == Type::kDocument ? v->doc.Get(e.parts[i]) : nullptr;
      }
      out->lent = v;
      return nullptr;
    }
    case Expr::Kind::kAnd:
    case Expr::Kind::kOr:
    case Expr::Kind::kNot:
    case Expr::Kind::kCompare:
    case Expr::Kind::kStartsWith: {
      if (e.kind == Expr::Kind::kStartsWith) {
        // A value that is not a string is the interpreter's (see Truth).
        Got in;
        if (base::Error err = Eval(e.args[0], root, &in)) return err;
        const Value* v = in.get();
        if (v == nullptr || v->type != Type::kString) break;
        out->lent = BoolValue(StartsWithPrefix(v->str, e.prefix));
        return nullptr;
      }
      bool t = false;
      if (base::Error err = Truth(e, root, &t)) return err;
      out->lent = BoolValue(t);
      return nullptr;
    }
    case Expr::Kind::kCall: {
      // Every argument first, in order (the first error wins), as the interpreter has it.
      Got few[4];
      std::vector<Got> many;
      Got* got = few;
      if (e.args.size() > std::size(few)) {
        many.resize(e.args.size());
        got = many.data();
      }
      const Value* values_few[4];
      std::vector<const Value*> values_many;
      const Value** values = values_few;
      if (e.args.size() > std::size(values_few)) {
        values_many.resize(e.args.size());
        values = values_many.data();
      }
      for (size_t i = 0; i < e.args.size(); ++i) {
        if (base::Error err = Eval(e.args[i], root, &got[i])) return err;
        values[i] = got[i].get();
      }
      base::Result<const Value*> v = ApplyListOperator(
          *e.op, std::span<const Value* const>(values, e.args.size()), &out->held);
      if (!v) return v.error();
      if (!out->held) out->lent = *v;
      return nullptr;
    }
    case Expr::Kind::kKeyString: {
      Got in;
      if (base::Error err = Eval(e.args[0], root, &in)) return err;
      base::Result<std::optional<Value>> v = KeyStringValue(in.get());
      if (!v) return v.error();
      out->held = std::move(*v);
      return nullptr;
    }
    case Expr::Kind::kInterpreted:
      break;
  }
  return Interpret(*e.source, root, out);
}

// How $eq treats a value a path reached (null for a missing one).
bool EqualsCandidate(const Value* candidate, const Value& operand) {
  if (operand.type == Type::kNull) {
    return candidate == nullptr || candidate->type == Type::kNull ||
           candidate->type == Type::kUndefined;
  }
  return candidate != nullptr && ValuesEqual(*candidate, operand);
}

}  // namespace

// A filter clause, or a conjunction, disjunction or negated disjunction of filters.
struct CompiledFilter::Node {
  enum class Kind { kAll, kAny, kNone, kField, kExpr, kInterpreted, kTrue };
  Kind kind = Kind::kAll;
  std::vector<Node> children;  // kAll, kAny, kNone
  // kField: the path and its operators, all of which must hold.
  std::vector<std::string> parts;
  struct Op {
    enum class Kind { kEq, kNe, kIn, kNin, kExists } kind;
    const Value* operand;
  };
  std::vector<Op> ops;
  // kField, kInterpreted: the clause as a filter of its own, for the interpreter.
  Document clause;
  Expr expr;  // kExpr
  // Whether matching can fail: the interpreter's clauses and $expr can, so every one of them is
  // matched even once the outcome is known (the first error wins, as the interpreter has it).
  bool may_fail = false;
};

namespace {

using Node = CompiledFilter::Node;

Node CompileDocument(const Document& filter);

// A clause {path: operand}, or nullopt for one the interpreter takes.
std::optional<Node> CompileField(const std::string& path, const Value& operand) {
  Node n;
  n.kind = Node::Kind::kField;
  n.parts = Parts(path);
  using OpKind = Node::Op::Kind;
  if (operand.type == Type::kRegex) return std::nullopt;
  if (!IsOperators(operand)) {
    n.ops.push_back({OpKind::kEq, &operand});
    return n;
  }
  for (const Field& f : operand.doc.fields()) {
    if (f.key == "$eq") {
      n.ops.push_back({OpKind::kEq, &f.value});
    } else if (f.key == "$ne") {
      n.ops.push_back({OpKind::kNe, &f.value});
    } else if (f.key == "$exists") {
      n.ops.push_back({OpKind::kExists, &f.value});
    } else if ((f.key == "$in" || f.key == "$nin") && f.value.type == Type::kArray) {
      for (const Field& item : f.value.doc.fields()) {
        if (item.value.type == Type::kRegex || IsOperators(item.value)) return std::nullopt;
      }
      n.ops.push_back({f.key == "$in" ? OpKind::kIn : OpKind::kNin, &f.value});
    } else {
      return std::nullopt;
    }
  }
  return n;
}

Node CompileClause(const Field& f) {
  Node n;
  if (f.key == "$and" || f.key == "$or" || f.key == "$nor") {
    // A well-formed filter's lists are nonempty arrays of documents.
    n.kind = f.key == "$and"  ? Node::Kind::kAll
             : f.key == "$or" ? Node::Kind::kAny
                              : Node::Kind::kNone;
    for (const Field& item : f.value.doc.fields()) {
      n.children.push_back(CompileDocument(item.value.doc));
      n.may_fail = n.may_fail || n.children.back().may_fail;
    }
    return n;
  }
  if (f.key == "$comment") {
    n.kind = Node::Kind::kTrue;
    return n;
  }
  if (f.key == "$expr") {
    n.kind = Node::Kind::kExpr;
    n.expr = CompileExpr(f.value);
    n.may_fail = true;
    return n;
  }
  if (!f.key.starts_with("$")) {
    if (std::optional<Node> field = CompileField(f.key, f.value)) {
      field->clause.Append(f.key, f.value);
      return std::move(*field);
    }
  }
  n.kind = Node::Kind::kInterpreted;
  n.clause.Append(f.key, f.value);
  n.may_fail = true;
  return n;
}

Node CompileDocument(const Document& filter) {
  Node n;
  n.kind = Node::Kind::kAll;
  for (const Field& f : filter.fields()) {
    n.children.push_back(CompileClause(f));
    n.may_fail = n.may_fail || n.children.back().may_fail;
  }
  return n;
}

// Adds the top-level fields n reads to *fields; false when that is not known.
bool FieldsRead(const Node& n, std::vector<std::string>* fields) {
  switch (n.kind) {
    case Node::Kind::kTrue:
      return true;
    case Node::Kind::kField:
      // An array on the path sends the clause to the interpreter, which reads the same path.
      fields->push_back(n.parts[0]);
      return true;
    case Node::Kind::kExpr:
      return FieldsRead(n.expr, fields);
    case Node::Kind::kInterpreted:
      return false;
    case Node::Kind::kAll:
    case Node::Kind::kAny:
    case Node::Kind::kNone:
      for (const Node& c : n.children) {
        if (!FieldsRead(c, fields)) return false;
      }
      return true;
  }
  return false;
}

bool MatchField(const Node& n, const Document& doc, base::Error* err) {
  // The value at the path through documents; an array on the way, or at the end, gives the path
  // several values, which the interpreter resolves.
  const Value* v = doc.Get(n.parts[0]);
  for (size_t i = 1; v != nullptr && i < n.parts.size(); ++i) {
    if (v->type == Type::kArray) break;
    v = v->type == Type::kDocument ? v->doc.Get(n.parts[i]) : nullptr;
  }
  if (v != nullptr && v->type == Type::kArray) {
    base::Result<bool> m = MatchesOrError(n.clause, doc);
    if (!m) {
      if (!*err) *err = m.error();
      return false;
    }
    return *m;
  }
  using OpKind = Node::Op::Kind;
  for (const Node::Op& op : n.ops) {
    bool r = false;
    switch (op.kind) {
      case OpKind::kEq:
        r = EqualsCandidate(v, *op.operand);
        break;
      case OpKind::kNe:
        r = !EqualsCandidate(v, *op.operand);
        break;
      case OpKind::kIn:
      case OpKind::kNin: {
        bool any = false;
        for (const Field& item : op.operand->doc.fields()) {
          if (EqualsCandidate(v, item.value)) {
            any = true;
            break;
          }
        }
        r = op.kind == OpKind::kIn ? any : !any;
        break;
      }
      case OpKind::kExists:
        r = Truthy(*op.operand) ? v != nullptr : v == nullptr;
        break;
    }
    if (!r) return false;
  }
  return true;
}

// Whether doc matches n; the first error goes into *err (and the node then counts as false).
bool Match(const Node& n, const Document& doc, base::Error* err) {
  switch (n.kind) {
    case Node::Kind::kTrue:
      return true;
    case Node::Kind::kField:
      return MatchField(n, doc, err);
    case Node::Kind::kExpr: {
      bool t = false;
      if (base::Error e = Truth(n.expr, doc, &t)) {
        if (!*err) *err = e;
        return false;
      }
      return t;
    }
    case Node::Kind::kInterpreted: {
      base::Result<bool> m = MatchesOrError(n.clause, doc);
      if (!m) {
        if (!*err) *err = m.error();
        return false;
      }
      return *m;
    }
    case Node::Kind::kAll:
    case Node::Kind::kAny:
    case Node::Kind::kNone: {
      bool all = true, any = false;
      for (const Node& c : n.children) {
        // Once the outcome is known only a clause that can fail still needs matching.
        bool known = n.kind == Node::Kind::kAll ? !all : any;
        if (known && !c.may_fail) continue;
        bool r = Match(c, doc, err);
        all = all && r;
        any = any || r;
      }
      if (n.kind == Node::Kind::kAll) return all;
      return n.kind == Node::Kind::kAny ? any : !any;
    }
  }
  return false;
}

}  // namespace

CompiledFilter::~CompiledFilter() = default;

std::unique_ptr<CompiledFilter> CompiledFilter::Compile(const Document& filter) {
  if (ValidateFilter(filter)) return nullptr;
  std::unique_ptr<CompiledFilter> out(new CompiledFilter());
  out->root_ = std::make_unique<Node>(CompileDocument(filter));
  return out;
}

bool CompiledFilter::FieldsRead(std::vector<std::string>* fields) const {
  return testcluster::FieldsRead(*root_, fields);
}

base::Result<bool> CompiledFilter::Matches(const Document& doc) const {
  base::Error err;
  bool r = Match(*root_, doc, &err);
  if (err) return base::Unexpected(err);
  return r;
}

StreamStages::StreamStages(const std::vector<Value>& stages) {
  for (const Value& stage : stages) {
    std::unique_ptr<CompiledFilter> match;
    if (stage.type == Type::kDocument && stage.doc.size() == 1 &&
        stage.doc.fields()[0].key == "$match" &&
        stage.doc.fields()[0].value.type == Type::kDocument) {
      match = CompiledFilter::Compile(stage.doc.fields()[0].value.doc);
    }
    if (match) {
      segments_.push_back({{}, std::move(match)});
    } else if (!segments_.empty() && !segments_.back().match) {
      segments_.back().stages.push_back(&stage);
    } else {
      segments_.push_back({{&stage}, nullptr});
    }
  }
  FindProbe(stages);
}

namespace {

// True for {$project: {name: 0, ...}} that leaves top-level fields out and does nothing else.
bool LeavesTopLevelFieldsOut(const Value& stage) {
  if (stage.type != Type::kDocument || stage.doc.size() != 1) return false;
  const Field& f = stage.doc.fields()[0];
  if (f.key != "$project" || f.value.type != Type::kDocument || f.value.doc.empty()) return false;
  for (const Field& p : f.value.doc.fields()) {
    if (p.key.empty() || p.key.starts_with("$") || p.key.find('.') != std::string::npos) {
      return false;
    }
    const Value& v = p.value;
    bool zero = (v.type == Type::kBoolean || v.type == Type::kInt32 || v.type == Type::kInt64) &&
                v.num == 0;
    if (!zero && !(v.type == Type::kDouble && v.dbl == 0)) return false;
  }
  return true;
}

}  // namespace

void StreamStages::FindProbe(const std::vector<Value>& stages) {
  std::vector<std::string> left_out;
  size_t i = 0;
  for (; i < stages.size() && LeavesTopLevelFieldsOut(stages[i]); ++i) {
    for (const Field& p : stages[i].doc.fields()[0].value.doc.fields()) left_out.push_back(p.key);
  }
  // The match is the segment after the projects (or the first).
  size_t segment = i == 0 ? 0 : 1;
  if (segment >= segments_.size() || !segments_[segment].match) return;
  if (segment == 1 && segments_[0].stages.size() != i) return;
  std::vector<std::string> fields;
  if (!segments_[segment].match->FieldsRead(&fields)) return;
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  std::erase_if(fields, [&](const std::string& f) {
    return std::find(left_out.begin(), left_out.end(), f) != left_out.end();
  });
  probe_fields_ = std::move(fields);
  probe_segment_ = segment;
}

const std::vector<std::string>* StreamStages::ProbeFields() const {
  return probe_segment_ ? &*probe_fields_ : nullptr;
}

base::Result<bool> StreamStages::ProbePasses(const Document& probe) const {
  return segments_[*probe_segment_].match->Matches(probe);
}

StreamStages::~StreamStages() = default;
StreamStages::StreamStages(StreamStages&&) noexcept = default;

size_t StreamStages::compiled() const {
  size_t n = 0;
  for (const Segment& s : segments_) n += s.match ? 1 : 0;
  return n;
}

base::Result<std::vector<Document>> StreamStages::Run(std::vector<Document> docs,
                                                      bool probed) const {
  for (const Segment& s : segments_) {
    if (probed && probe_segment_ && &s == &segments_[*probe_segment_]) continue;
    if (!s.match) {
      base::Result<std::vector<Document>> out = RunStages(std::move(docs), s.stages);
      if (!out) return out;
      docs = std::move(*out);
      continue;
    }
    std::vector<Document> kept;
    kept.reserve(docs.size());
    for (Document& d : docs) {
      base::Result<bool> m = s.match->Matches(d);
      if (!m) return base::Unexpected(m.error());
      if (*m) kept.push_back(std::move(d));
    }
    docs = std::move(kept);
  }
  return docs;
}

}  // namespace testcluster
