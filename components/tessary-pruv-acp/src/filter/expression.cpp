/*
 * Compiles a small boolean filter language over message fields and evaluates it. Lexer splits the
 * text into tokens, and the recursive-descent Parser builds a flat vector of Node inside
 * CompiledExpression, where children are referred to by index and string literals by offset and
 * length into one pooled string. eval walks that tree from root, reading content, author, kind,
 * channel_id and timestamp from an EvalContext. All type checks happen during evaluation, which is
 * why evaluate_expression rejects results that are not boolean. Nesting is limited by
 * kMaxExpressionDepth at parse time, which also bounds how deep eval recurses.
 */
#include "tessary_pruv_acp/filter/expression.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <vector>

namespace tessary_pruv_acp::filter {

namespace {

// Covers literals (Bool, Int, Str), variable reads, unary and binary operators and function calls;
// each Node reads its fields according to its op.
enum class Op : std::uint8_t {
  Bool,
  Int,
  Str,
  Var,
  Not,
  Neg,
  And,
  Or,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Call,
};

// Enumerator values are stored in Node::which and cast back in eval.
enum class Var : std::uint8_t { Content, Author, Kind, ChannelId, Timestamp };
enum class Func : std::uint8_t { StrContains, StrStartsWith, StrEndsWith, StrLen };

// Children are always pushed before their parent, so every child index is lower than the index of
// the node that refers to it.
struct Node {
  Op op;
  std::uint8_t which = 0;     // Var or Func
  std::uint8_t argc = 0;      // Call: number of arguments (up to kMaxArgs)
  bool flag = false;          // Bool literal
  std::int32_t a = -1;        // first child / string offset
  std::int32_t b = -1;        // second child / string length
  std::int64_t number = 0;    // Int literal
  // The size 4 here must stay equal to kMaxArgs; parse_name refuses a fifth argument before
  // writing into args.
  std::array<std::int32_t, 4> args{};  // Call arguments
};

constexpr std::size_t kMaxArgs = 4;

enum class Type : std::uint8_t { Bool, Int, Str };

const char* type_name(Type t) {
  switch (t) {
    case Type::Bool: return "boolean";
    case Type::Int: return "integer";
    case Type::Str: return "string";
  }
  return "value";
}

// Only the member that matches type is meaningful. text views either CompiledExpression::strings
// or the EvalContext fields, so a Value must not outlive them.
struct Value {
  Type type = Type::Bool;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string_view text;
};

// Neg and Sub both print as "-".
const char* op_text(Op op) {
  switch (op) {
    case Op::Not: return "!";
    case Op::Neg: return "-";
    case Op::And: return "&&";
    case Op::Or: return "||";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    default: return "?";
  }
}

struct FuncInfo {
  std::string_view name;
  Func func;
};
constexpr std::array<FuncInfo, 4> kFunctions{{
    {"str_contains", Func::StrContains},
    {"str_starts_with", Func::StrStartsWith},
    {"str_ends_with", Func::StrEndsWith},
    {"str_len", Func::StrLen},
}};

struct VarInfo {
  std::string_view name;
  Var var;
};
constexpr std::array<VarInfo, 5> kVariables{{
    {"content", Var::Content},
    {"author", Var::Author},
    {"kind", Var::Kind},
    {"channel_id", Var::ChannelId},
    {"timestamp", Var::Timestamp},
}};

std::string_view func_name(Func f) {
  for (const auto& info : kFunctions)
    if (info.func == f) return info.name;
  return "?";
}

}  // namespace

// Owns everything eval reads: the nodes, the pooled literal bytes and the root index. It keeps no
// view of the source text, so that text may go away after compiling.
class CompiledExpression {
 public:
  std::vector<Node> nodes;
  std::string strings;  // literal bytes, referenced by offset and length
  std::int32_t root = -1;

  std::expected<Value, std::string> eval(std::int32_t index, const EvalContext& ctx) const;
};

namespace {

// ---------------------------------------------------------------- lexer

enum class Tok : std::uint8_t {
  End,
  Int,
  Str,
  Ident,
  LParen,
  RParen,
  Comma,
  Not,
  AndAnd,
  OrOr,
  EqEq,
  NotEq,
  Lt,
  Le,
  Gt,
  Ge,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
};

// text views the source text and is valid only while that text lives; value is an owned copy of a
// string literal with its escapes already resolved.
struct Token {
  Tok kind = Tok::End;
  std::size_t pos = 0;
  std::string_view text;  // identifier or integer digits
  std::string value;      // decoded string literal
};

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes a scalar value the caller has already checked to be at most 0x10FFFF and not a
// surrogate; 0xE9, for example, becomes the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Returns one token per call, and End again on every call once the input is used up. Token
  // positions are byte offsets, which every error message reports.
  std::expected<Token, std::string> next() {
    skip_space();
    Token tok;
    tok.pos = pos_;
    if (pos_ >= text_.size()) {
      tok.kind = Tok::End;
      return tok;
    }
    const char c = text_[pos_];
    auto two = [&](char second) { return pos_ + 1 < text_.size() && text_[pos_ + 1] == second; };
    auto single = [&](Tok k) {
      ++pos_;
      tok.kind = k;
      return tok;
    };
    auto dual = [&](Tok k) {
      pos_ += 2;
      tok.kind = k;
      return tok;
    };
    if (is_digit(c)) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      // A digit run followed directly by a letter or underscore, as in 12ab, is an error, not a
      // number followed by a name.
      if (pos_ < text_.size() && is_ident_char(text_[pos_]))
        return std::unexpected(fmt::format("invalid number at byte {}", start));
      tok.kind = Tok::Int;
      tok.text = text_.substr(start, pos_ - start);
      return tok;
    }
    if (is_ident_start(c)) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
      tok.kind = Tok::Ident;
      tok.text = text_.substr(start, pos_ - start);
      return tok;
    }
    switch (c) {
      case '"': return string_literal(tok);
      case '(': return single(Tok::LParen);
      case ')': return single(Tok::RParen);
      case ',': return single(Tok::Comma);
      case '+': return single(Tok::Plus);
      case '-': return single(Tok::Minus);
      case '*': return single(Tok::Star);
      case '/': return single(Tok::Slash);
      case '%': return single(Tok::Percent);
      // Two-character operators are tried before their one-character prefix, so "<=" becomes one
      // token.
      case '!': return two('=') ? dual(Tok::NotEq) : single(Tok::Not);
      case '<': return two('=') ? dual(Tok::Le) : single(Tok::Lt);
      case '>': return two('=') ? dual(Tok::Ge) : single(Tok::Gt);
      case '=':
        if (two('=')) return dual(Tok::EqEq);
        return std::unexpected(fmt::format("expected '==' at byte {}", pos_));
      case '&':
        if (two('&')) return dual(Tok::AndAnd);
        return std::unexpected(fmt::format("expected '&&' at byte {}", pos_));
      case '|':
        if (two('|')) return dual(Tok::OrOr);
        return std::unexpected(fmt::format("expected '||' at byte {}", pos_));
      default: break;
    }
    // Control and non-ASCII bytes are reported in hex because they may not print; such bytes are
    // allowed only inside string literals.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return std::unexpected(fmt::format("unexpected byte 0x{:02x} at byte {}",
                                         static_cast<unsigned char>(c), pos_));
    return std::unexpected(fmt::format("unexpected character '{}' at byte {}", c, pos_));
  }

 private:
  // Only space, tab, LF and CR are skipped. Other control bytes such as vertical tab reach next
  // and fail as unexpected bytes.
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  std::expected<Token, std::string> string_literal(Token& tok) {
    const std::size_t start = pos_;
    ++pos_;
    tok.kind = Tok::Str;
    while (true) {
      if (pos_ >= text_.size())
        return std::unexpected(fmt::format("unterminated string starting at byte {}", start));
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return tok;
      }
      if (c != '\\') {
        tok.value.push_back(c);
        ++pos_;
        continue;
      }
      const std::size_t esc = pos_;
      if (pos_ + 1 >= text_.size())
        return std::unexpected(fmt::format("unterminated string starting at byte {}", start));
      const char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': tok.value.push_back('"'); break;
        case '\\': tok.value.push_back('\\'); break;
        case 'n': tok.value.push_back('\n'); break;
        case 't': tok.value.push_back('\t'); break;
        case 'r': tok.value.push_back('\r'); break;
        case '0': tok.value.push_back('\0'); break;
        case 'u': {
          // \u{1F600}: one to six hexadecimal digits, a Unicode scalar value.
          if (pos_ >= text_.size() || text_[pos_] != '{')
            return std::unexpected(fmt::format("invalid escape at byte {}", esc));
          ++pos_;
          std::uint32_t cp = 0;
          std::size_t digits = 0;
          while (pos_ < text_.size() && text_[pos_] != '}') {
            const char h = text_[pos_];
            std::uint32_t d;
            if (h >= '0' && h <= '9') d = static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') d = static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') d = static_cast<std::uint32_t>(h - 'A' + 10);
            else return std::unexpected(fmt::format("invalid escape at byte {}", esc));
            // Counting each digit before adding it keeps cp within 24 bits, so it cannot wrap
            // before the range check below.
            if (++digits > 6) return std::unexpected(fmt::format("invalid escape at byte {}", esc));
            cp = cp * 16 + d;
            ++pos_;
          }
          if (pos_ >= text_.size() || digits == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::unexpected(fmt::format("invalid escape at byte {}", esc));
          ++pos_;  // '}'
          append_utf8(tok.value, cp);
          break;
        }
        default: return std::unexpected(fmt::format("invalid escape at byte {}", esc));
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- parser

class Parser {
 public:
  Parser(std::string_view text, CompiledExpression& out) : lexer_(text), out_(out) {}

  // Primes cur_ with the first token, so input made only of whitespace reports "empty expression".
  // After parse_or the whole input must have been used: "a b" fails with unexpected name `b`.
  // Nodes pushed before a failure stay in out_, but compile_expression then drops that object.
  std::expected<void, std::string> run() {
    if (auto t = advance(); !t) return std::unexpected(t.error());
    if (cur_.kind == Tok::End) return std::unexpected(std::string("empty expression"));
    auto root = parse_or();
    if (!root) return std::unexpected(root.error());
    if (cur_.kind != Tok::End)
      return std::unexpected(fmt::format("unexpected {} at byte {}", describe(cur_), cur_.pos));
    out_.root = root->index;
    // The literal pool is handed over only on success.
    out_.strings = std::move(strings_);
    return {};
  }

 private:
  // index is the node's position in out_.nodes and depth is the height of its subtree, where a
  // literal or variable counts as 1.
  struct Built {
    std::int32_t index;
    std::size_t depth;
  };
  using Result = std::expected<Built, std::string>;

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::End: return "end of expression";
      case Tok::Int: return fmt::format("number {}", t.text);
      case Tok::Str: return "string";
      case Tok::Ident: return fmt::format("name `{}`", t.text);
      case Tok::LParen: return "'('";
      case Tok::RParen: return "')'";
      case Tok::Comma: return "','";
      default: return "operator";
    }
  }

  std::expected<void, std::string> advance() {
    auto t = lexer_.next();
    if (!t) return std::unexpected(t.error());
    cur_ = std::move(*t);
    return {};
  }

  // Every node is created here, so this height check is what bounds eval's recursion. A left-deep
  // chain 1+1+…+1 grows one level per +, and it fails once its height exceeds kMaxExpressionDepth
  // even though the loop that builds it does not recurse.
  Result make(Node node, std::size_t depth) {
    if (depth > kMaxExpressionDepth)
      return std::unexpected(
          fmt::format("expression nested too deeply (max {} levels)", kMaxExpressionDepth));
    out_.nodes.push_back(node);
    return Built{static_cast<std::int32_t>(out_.nodes.size() - 1), depth};
  }

  Result binary(Op op, const Built& l, const Built& r) {
    Node n{.op = op};
    n.a = l.index;
    n.b = r.index;
    return make(n, 1 + std::max(l.depth, r.depth));
  }

  // Precedence from lowest: ||, &&, comparisons, + and -, * / %, unary ! and -, then primaries.
  // Each binary level loops, so equal operators group to the left: a || b || c is (a || b) || c.
  Result parse_or() {
    auto left = parse_and();
    if (!left) return left;
    while (cur_.kind == Tok::OrOr) {
      if (auto t = advance(); !t) return std::unexpected(t.error());
      auto right = parse_and();
      if (!right) return right;
      left = binary(Op::Or, *left, *right);
      if (!left) return left;
    }
    return left;
  }

  Result parse_and() {
    auto left = parse_cmp();
    if (!left) return left;
    while (cur_.kind == Tok::AndAnd) {
      if (auto t = advance(); !t) return std::unexpected(t.error());
      auto right = parse_cmp();
      if (!right) return right;
      left = binary(Op::And, *left, *right);
      if (!left) return left;
    }
    return left;
  }

  static bool comparison(Tok k, Op& op) {
    switch (k) {
      case Tok::EqEq: op = Op::Eq; return true;
      case Tok::NotEq: op = Op::Ne; return true;
      case Tok::Lt: op = Op::Lt; return true;
      case Tok::Le: op = Op::Le; return true;
      case Tok::Gt: op = Op::Gt; return true;
      case Tok::Ge: op = Op::Ge; return true;
      default: return false;
    }
  }

  // Comparisons do not associate. A second comparison operator right after one is an error, so 1 <
  // 2 < 3 fails and the message points to &&.
  Result parse_cmp() {
    auto left = parse_add();
    if (!left) return left;
    Op op;
    if (!comparison(cur_.kind, op)) return left;
    if (auto t = advance(); !t) return std::unexpected(t.error());
    auto right = parse_add();
    if (!right) return right;
    Op again;
    if (comparison(cur_.kind, again))
      return std::unexpected(
          fmt::format("comparisons cannot be chained (byte {}); use && between them", cur_.pos));
    return binary(op, *left, *right);
  }

  Result parse_add() {
    auto left = parse_mul();
    if (!left) return left;
    while (cur_.kind == Tok::Plus || cur_.kind == Tok::Minus) {
      const Op op = cur_.kind == Tok::Plus ? Op::Add : Op::Sub;
      if (auto t = advance(); !t) return std::unexpected(t.error());
      auto right = parse_mul();
      if (!right) return right;
      left = binary(op, *left, *right);
      if (!left) return left;
    }
    return left;
  }

  Result parse_mul() {
    auto left = parse_unary(0);
    if (!left) return left;
    while (cur_.kind == Tok::Star || cur_.kind == Tok::Slash || cur_.kind == Tok::Percent) {
      const Op op = cur_.kind == Tok::Star ? Op::Mul : cur_.kind == Tok::Slash ? Op::Div : Op::Mod;
      if (auto t = advance(); !t) return std::unexpected(t.error());
      auto right = parse_unary(0);
      if (!right) return right;
      left = binary(op, *left, *right);
      if (!left) return left;
    }
    return left;
  }

  // chain counts consecutive prefix operators, on which this function recurses. A run such as
  // !!!!… is therefore cut off at kMaxExpressionDepth before the stack grows deep, and the height
  // check in make still applies on top.
  Result parse_unary(std::size_t chain) {
    if (cur_.kind == Tok::Not || cur_.kind == Tok::Minus) {
      if (chain >= kMaxExpressionDepth)
        return std::unexpected(
            fmt::format("expression nested too deeply (max {} levels)", kMaxExpressionDepth));
      const std::size_t pos = cur_.pos;
      const Op op = cur_.kind == Tok::Not ? Op::Not : Op::Neg;
      if (auto t = advance(); !t) return std::unexpected(t.error());
      // A minus directly before a number is part of the literal, so that the
      // smallest integer can be written.
      if (op == Op::Neg && cur_.kind == Tok::Int) {
        // "-5" and "- 5" both give a single Int node holding -5, while "--5" gives Neg over the
        // literal -5 and evaluates to 5. pos is the position of the minus, so range errors point
        // at the sign.
        auto lit = integer_literal(cur_, pos, true);
        if (!lit) return lit;
        if (auto t = advance(); !t) return std::unexpected(t.error());
        return lit;
      }
      auto inner = parse_unary(chain + 1);
      if (!inner) return inner;
      Node n{.op = op};
      n.a = inner->index;
      return make(n, inner->depth + 1);
    }
    return parse_primary();
  }

  Result integer_literal(const Token& tok, std::size_t pos, bool negative) {
    // Parse as unsigned magnitude, then apply the sign within int64 range.
    std::uint64_t magnitude = 0;
    const auto* first = tok.text.data();
    const auto* last = first + tok.text.size();
    auto [end, ec] = std::from_chars(first, last, magnitude);
    // from_chars fails for values beyond the uint64 range, and this limit catches the rest.
    // 9223372036854775808 is accepted only after a minus, where it becomes INT64_MIN through the
    // special case below, because negating it as an int64 would overflow.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63
                                         : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (ec != std::errc{} || end != last || magnitude > limit)
      return std::unexpected(fmt::format("integer literal out of range at byte {}", pos));
    Node n{.op = Op::Int};
    if (negative)
      n.number = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude);
    else
      n.number = static_cast<std::int64_t>(magnitude);
    return make(n, 1);
  }

  Result parse_primary() {
    switch (cur_.kind) {
      case Tok::Int: {
        auto lit = integer_literal(cur_, cur_.pos, false);
        if (!lit) return lit;
        if (auto t = advance(); !t) return std::unexpected(t.error());
        return lit;
      }
      // The node records an offset and a length rather than a view, because strings_ may
      // reallocate as more literals are added; equal literals are stored twice.
      case Tok::Str: {
        Node n{.op = Op::Str};
        n.a = static_cast<std::int32_t>(strings_.size());
        n.b = static_cast<std::int32_t>(cur_.value.size());
        strings_ += cur_.value;
        if (auto t = advance(); !t) return std::unexpected(t.error());
        return make(n, 1);
      }
      // Parentheses create no node and so add no height; paren_depth_ separately bounds how deep
      // parse_or may recurse through them. The counter is decremented before the result is
      // checked, which keeps it balanced; on failure parsing ends anyway.
      case Tok::LParen: {
        if (auto t = advance(); !t) return std::unexpected(t.error());
        if (++paren_depth_ > kMaxExpressionDepth)
          return std::unexpected(
              fmt::format("expression nested too deeply (max {} levels)", kMaxExpressionDepth));
        auto inner = parse_or();
        --paren_depth_;
        if (!inner) return inner;
        if (cur_.kind != Tok::RParen)
          return std::unexpected(
              fmt::format("expected ')' at byte {}, found {}", cur_.pos, describe(cur_)));
        if (auto t = advance(); !t) return std::unexpected(t.error());
        return inner;
      }
      case Tok::Ident: return parse_name();
      default:
        return std::unexpected(
            fmt::format("expected a value at byte {}, found {}", cur_.pos, describe(cur_)));
    }
  }

  // true and false are taken as keywords before any lookup. A name not followed by '(' must be in
  // kVariables, and a name followed by '(' must be in kFunctions, so content(1) is an unknown
  // function and str_len without parentheses is an unknown variable.
  Result parse_name() {
    const std::string_view name = cur_.text;
    const std::size_t pos = cur_.pos;
    if (auto t = advance(); !t) return std::unexpected(t.error());
    if (name == "true" || name == "false") {
      Node n{.op = Op::Bool};
      n.flag = name == "true";
      return make(n, 1);
    }
    if (cur_.kind != Tok::LParen) {
      for (const auto& v : kVariables) {
        if (v.name == name) {
          Node n{.op = Op::Var};
          n.which = static_cast<std::uint8_t>(v.var);
          return make(n, 1);
        }
      }
      return std::unexpected(fmt::format("unknown variable `{}` at byte {}", name, pos));
    }
    const FuncInfo* info = nullptr;
    for (const auto& f : kFunctions)
      if (f.name == name) info = &f;
    if (info == nullptr)
      return std::unexpected(fmt::format("unknown function `{}` at byte {}", name, pos));
    if (auto t = advance(); !t) return std::unexpected(t.error());  // '('
    if (++paren_depth_ > kMaxExpressionDepth)
      return std::unexpected(
          fmt::format("expression nested too deeply (max {} levels)", kMaxExpressionDepth));
    Node n{.op = Op::Call};
    n.which = static_cast<std::uint8_t>(info->func);
    std::size_t depth = 0;
    // Arguments are full expressions separated by commas. The count is checked only after an
    // argument has been parsed, so the error comes at the fifth one. Arity and argument types are
    // checked in eval, not here.
    if (cur_.kind != Tok::RParen) {
      while (true) {
        auto arg = parse_or();
        if (!arg) return arg;
        if (n.argc == kMaxArgs)
          return std::unexpected(
              fmt::format("too many arguments to `{}` at byte {}", name, pos));
        n.args[n.argc++] = arg->index;
        depth = std::max(depth, arg->depth);
        if (cur_.kind == Tok::Comma) {
          if (auto t = advance(); !t) return std::unexpected(t.error());
          continue;
        }
        break;
      }
    }
    --paren_depth_;
    if (cur_.kind != Tok::RParen)
      return std::unexpected(
          fmt::format("expected ')' or ',' at byte {}, found {}", cur_.pos, describe(cur_)));
    if (auto t = advance(); !t) return std::unexpected(t.error());
    // A call's height is one more than its tallest argument, or 1 when it has no arguments.
    return make(n, depth + 1);
  }

  Lexer lexer_;
  CompiledExpression& out_;
  Token cur_;
  std::string strings_;
  std::size_t paren_depth_ = 0;
};

// ---------------------------------------------------------------- evaluation

std::unexpected<std::string> type_error(Op op, const Value& l, const Value& r) {
  return std::unexpected(fmt::format("operator `{}` cannot be applied to {} and {}", op_text(op),
                                     type_name(l.type), type_name(r.type)));
}

// Lists argument types for error messages: two arguments give (string, integer), none give ().
std::string describe_args(const Value* values, std::size_t n) {
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += type_name(values[i].type);
  }
  return out + ")";
}

}  // namespace

// Recurses over child indices; index must be a node index produced by the Parser. Operands are
// evaluated left to right, and the first error met is returned.
std::expected<Value, std::string> CompiledExpression::eval(std::int32_t index,
                                                           const EvalContext& ctx) const {
  const Node& n = nodes[static_cast<std::size_t>(index)];
  switch (n.op) {
    case Op::Bool: return Value{.type = Type::Bool, .boolean = n.flag};
    case Op::Int: return Value{.type = Type::Int, .integer = n.number};
    case Op::Str:
      return Value{.type = Type::Str,
                   .text = std::string_view(strings).substr(static_cast<std::size_t>(n.a),
                                                            static_cast<std::size_t>(n.b))};
    case Op::Var:
      switch (static_cast<Var>(n.which)) {
        case Var::Content: return Value{.type = Type::Str, .text = ctx.content};
        case Var::Author: return Value{.type = Type::Str, .text = ctx.author};
        case Var::ChannelId: return Value{.type = Type::Str, .text = ctx.channel_id};
        // kind and timestamp are read as integers; the other variables are strings.
        case Var::Kind: return Value{.type = Type::Int, .integer = ctx.kind};
        case Var::Timestamp: return Value{.type = Type::Int, .integer = ctx.timestamp};
      }
      break;
    case Op::Not: {
      auto v = eval(n.a, ctx);
      if (!v) return v;
      if (v->type != Type::Bool)
        return std::unexpected(
            fmt::format("operator `!` cannot be applied to {}", type_name(v->type)));
      return Value{.type = Type::Bool, .boolean = !v->boolean};
    }
    case Op::Neg: {
      auto v = eval(n.a, ctx);
      if (!v) return v;
      if (v->type != Type::Int)
        return std::unexpected(
            fmt::format("operator `-` cannot be applied to {}", type_name(v->type)));
      if (v->integer == std::numeric_limits<std::int64_t>::min())
        return std::unexpected(std::string("integer overflow in `-`"));
      return Value{.type = Type::Int, .integer = -v->integer};
    }
    // Short-circuits: false && x and true || x return the left value without evaluating x. So
    // false && 1/0 == 0 is false, and a type error on the skipped side is never reported.
    // Otherwise the result is the right-hand boolean.
    case Op::And:
    case Op::Or: {
      auto l = eval(n.a, ctx);
      if (!l) return l;
      if (l->type != Type::Bool)
        return std::unexpected(fmt::format("operator `{}` cannot be applied to {}", op_text(n.op),
                                           type_name(l->type)));
      if (n.op == Op::And ? !l->boolean : l->boolean) return *l;
      auto r = eval(n.b, ctx);
      if (!r) return r;
      if (r->type != Type::Bool)
        return std::unexpected(fmt::format("operator `{}` cannot be applied to {}", op_text(n.op),
                                           type_name(r->type)));
      return *r;
    }
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    // Both sides are evaluated before their types are compared, and the types must match. Booleans
    // allow only == and !=, integers compare numerically, and strings compare by bytes, so "B" <
    // "a" is true. cmp is reduced to -1, 0 or 1, and each operator tests its sign.
    case Op::Ge: {
      auto l = eval(n.a, ctx);
      if (!l) return l;
      auto r = eval(n.b, ctx);
      if (!r) return r;
      if (l->type != r->type) return type_error(n.op, *l, *r);
      int cmp = 0;
      switch (l->type) {
        case Type::Bool:
          if (n.op != Op::Eq && n.op != Op::Ne) return type_error(n.op, *l, *r);
          cmp = l->boolean == r->boolean ? 0 : 1;
          break;
        case Type::Int: cmp = l->integer < r->integer ? -1 : l->integer > r->integer ? 1 : 0; break;
        case Type::Str: {
          const int c = l->text.compare(r->text);  // byte order
          cmp = c < 0 ? -1 : c > 0 ? 1 : 0;
          break;
        }
      }
      bool result = false;
      switch (n.op) {
        case Op::Eq: result = cmp == 0; break;
        case Op::Ne: result = cmp != 0; break;
        case Op::Lt: result = cmp < 0; break;
        case Op::Le: result = cmp <= 0; break;
        case Op::Gt: result = cmp > 0; break;
        case Op::Ge: result = cmp >= 0; break;
        default: break;
      }
      return Value{.type = Type::Bool, .boolean = result};
    }
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
    case Op::Mod: {
      auto l = eval(n.a, ctx);
      if (!l) return l;
      auto r = eval(n.b, ctx);
      if (!r) return r;
      if (l->type != Type::Int || r->type != Type::Int) return type_error(n.op, *l, *r);
      std::int64_t out = 0;
      bool overflow = false;
      // Add, Sub and Mul use the compiler's overflow builtins, which report whether the exact
      // result fits in int64. Division truncates toward zero and % takes the sign of the dividend:
      // -7 / 2 is -3 and -7 % 2 is -1.
      switch (n.op) {
        case Op::Add: overflow = __builtin_add_overflow(l->integer, r->integer, &out); break;
        case Op::Sub: overflow = __builtin_sub_overflow(l->integer, r->integer, &out); break;
        case Op::Mul: overflow = __builtin_mul_overflow(l->integer, r->integer, &out); break;
        case Op::Div:
        case Op::Mod:
          if (r->integer == 0) return std::unexpected(std::string("division by zero"));
          // INT64_MIN / -1 would be 2^63, which does not fit; % with these operands is reported as
          // overflow in the same way.
          if (l->integer == std::numeric_limits<std::int64_t>::min() && r->integer == -1) {
            overflow = true;
            break;
          }
          out = n.op == Op::Div ? l->integer / r->integer : l->integer % r->integer;
          break;
        default: break;
      }
      if (overflow)
        return std::unexpected(fmt::format("integer overflow in `{}`", op_text(n.op)));
      return Value{.type = Type::Int, .integer = out};
    }
    case Op::Call: {
      // All arguments are evaluated before arity and types are checked, so an error inside an
      // argument is reported ahead of a wrong argument count.
      std::array<Value, kMaxArgs> args{};
      for (std::size_t i = 0; i < n.argc; ++i) {
        auto v = eval(n.args[i], ctx);
        if (!v) return v;
        args[i] = *v;
      }
      const auto func = static_cast<Func>(n.which);
      if (func == Func::StrLen) {
        if (n.argc != 1 || args[0].type != Type::Str)
          return std::unexpected(fmt::format("`str_len` expects one string, got {}",
                                             describe_args(args.data(), n.argc)));
        // The length counts bytes, so str_len("é") is 2.
        return Value{.type = Type::Int, .integer = static_cast<std::int64_t>(args[0].text.size())};
      }
      if (n.argc != 2 || args[0].type != Type::Str || args[1].type != Type::Str)
        return std::unexpected(fmt::format("`{}` expects a pair of two strings, got {}",
                                           func_name(func), describe_args(args.data(), n.argc)));
      const std::string_view a = args[0].text;
      const std::string_view b = args[1].text;
      bool result = false;
      // An empty second string matches in all three functions; str_contains(x, "") is true for any
      // string x.
      switch (func) {
        case Func::StrContains: result = a.find(b) != std::string_view::npos; break;
        case Func::StrStartsWith: result = a.starts_with(b); break;
        case Func::StrEndsWith: result = a.ends_with(b); break;
        default: break;
      }
      return Value{.type = Type::Bool, .boolean = result};
    }
  }
  // Reached only when a node's op or variable code matches no case above.
  return std::unexpected(std::string("corrupt expression"));
}

// The length check is in bytes and comes before any lexing. The returned object is const, and eval
// does not change it.
std::expected<std::shared_ptr<const CompiledExpression>, std::string> compile_expression(
    std::string_view text) {
  if (text.size() > kMaxExpressionBytes)
    return std::unexpected(fmt::format("expression too long ({} bytes, max {})", text.size(),
                                       kMaxExpressionBytes));
  auto compiled = std::make_shared<CompiledExpression>();
  Parser parser(text, *compiled);
  if (auto r = parser.run(); !r) return std::unexpected(r.error());
  return compiled;
}

// A well-formed expression can still fail here. "1 + 2" compiles but gives "expected a boolean
// result, got integer", and mismatches inside an expression such as "a" == 1 also show up only at
// this point.
std::expected<bool, std::string> evaluate_expression(const CompiledExpression& expression,
                                                     const EvalContext& context) {
  auto v = expression.eval(expression.root, context);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->type != Type::Bool)
    return std::unexpected(
        fmt::format("expected a boolean result, got {}", type_name(v->type)));
  return v->boolean;
}

}  // namespace tessary_pruv_acp::filter
