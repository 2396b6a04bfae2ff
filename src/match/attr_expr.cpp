// SPDX-License-Identifier: MIT
// The attribute expression evaluator.
//
//   Scanner     longest-match tokens, with the cut-back of quoted strings
//               and the skipping (and echo) of bytes above 127
//   Comparisons numeric and string comparisons over the value list
//   Parser      an operator-precedence parser over an explicit stack that
//               computes each value as it reduces; no recursion, so the
//               nesting depth is bounded by memory, not by the thread stack
//
// Grammar accepted, with its values:
//   line       : or-expr '\n'               (then the end of the input)
//   or-expr    : and-expr | or-expr "||" and-expr
//   and-expr   : unary | and-expr "&&" unary
//   unary      : '(' or-expr ')' | '!' unary | comparison
//   comparison : ATTR RELOP NUMBER | ATTR EQOP NUMBER | ATTR EQOP STRING
// Every comparison is evaluated when it is read (no short-circuit); the
// first token that fits no production ends the parse with a syntax error.
#include "match/attr_expr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kxvisa/platform.h"

namespace kxvisa::attr {

namespace {

std::atomic<std::FILE *> g_skippedByteStream{nullptr};

// ---------------------------------------------------------------- Scanner

enum class Tok {
  kEnd,     // no more input
  kAttr,    // value: list index or -1
  kNumber,  // value: the number
  kEqOp,    // value: 0 "==", 1 "!="
  kRelOp,   // value: 2 "<", 3 ">", 4 "<=", 5 ">="
  kOr,
  kAnd,
  kString,  // text, length: between the quotes
  kByte,    // any other byte from 1 to 127; value: the byte
};

struct Token {
  Tok kind = Tok::kEnd;
  int32_t value = 0;
  const char *text = nullptr;
  size_t length = 0;
};

constexpr int kOpEq = 0, kOpNe = 1, kOpLt = 2, kOpGt = 3, kOpLe = 4, kOpGe = 5;

inline bool IsLetter(unsigned c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(unsigned c) { return c >= '0' && c <= '9'; }
inline bool IsNameByte(unsigned c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
inline int HexDigit(unsigned c) {
  if (IsDigit(c)) return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

// Converts a NUMBER token with base detection: "0x"/"0X" hexadecimal, any
// other leading 0 octal (stopping at the first byte that is no octal digit,
// so "08" is 0), else decimal. Beyond the signed 32-bit range the result
// saturates, as the C runtime's strtol does where long has 32 bits.
int32_t ConvertNumber(const char *text, size_t length) {
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
  }
  unsigned base = 10;
  if (length - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (text[i] == '0') {
    base = 8;
  }
  constexpr uint64_t kClamp = uint64_t(1) << 32;  // beyond either limit
  uint64_t magnitude = 0;
  for (; i < length; ++i) {
    int d = HexDigit((unsigned char)text[i]);
    if (d < 0 || unsigned(d) >= base) break;
    magnitude = magnitude * base + unsigned(d);
    if (magnitude > kClamp) magnitude = kClamp;
  }
  if (negative) return magnitude >= (uint64_t(1) << 31) ? INT32_MIN : -int32_t(magnitude);
  return magnitude > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(magnitude);
}

// Reads the attribute part: the bytes of text up to length, the last of
// which (the closing brace) reads as a line feed.
class Scanner {
 public:
  Scanner(const char *text, size_t length, const AttrValueList &list) : text_(text), length_(length), list_(list) {}

  Token Next() {
    Token t;
    for (;;) {
      if (pos_ >= length_) return t;  // kEnd
      unsigned c = At(pos_);
      if (c >= 128) {
        // No rule matches these bytes; like a generated scanner's default
        // action, the byte is echoed and dropped.
        std::FILE *out = g_skippedByteStream.load(std::memory_order_relaxed);
        std::fputc(int(c), out ? out : stdout);
        ++pos_;
        continue;
      }
      if (c == ' ' || c == '\t') {
        ++pos_;
        continue;
      }
      break;
    }
    size_t start = pos_;
    unsigned c = At(pos_);
    unsigned c1 = At(pos_ + 1);
    t.text = text_ + start;
    if (IsLetter(c)) {
      size_t end = start + 1;
      while (IsNameByte(At(end))) ++end;
      t.kind = Tok::kAttr;
      t.value = FindEntry(text_ + start, end - start);
      pos_ = end;
    } else if (IsDigit(c) || (c == '-' && IsDigit(c1))) {
      size_t end = start + 1;
      while (IsDigit(At(end))) ++end;
      // The hexadecimal form is longer than the decimal one whenever it
      // matches ("0" against "0x1..."); a '-' never starts it.
      if (c == '0' && (c1 == 'x' || c1 == 'X') && HexDigit(At(start + 2)) >= 0) {
        end = start + 3;
        while (HexDigit(At(end)) >= 0) ++end;
      }
      t.kind = Tok::kNumber;
      t.value = ConvertNumber(text_ + start, end - start);
      pos_ = end;
    } else if (c == '=' && c1 == '=') {
      t = Op(Tok::kEqOp, kOpEq, 2);
    } else if (c == '!' && c1 == '=') {
      t = Op(Tok::kEqOp, kOpNe, 2);
    } else if (c == '<') {
      t = c1 == '=' ? Op(Tok::kRelOp, kOpLe, 2) : Op(Tok::kRelOp, kOpLt, 1);
    } else if (c == '>') {
      t = c1 == '=' ? Op(Tok::kRelOp, kOpGe, 2) : Op(Tok::kRelOp, kOpGt, 1);
    } else if (c == '|' && c1 == '|') {
      t = Op(Tok::kOr, 0, 2);
    } else if (c == '&' && c1 == '&') {
      t = Op(Tok::kAnd, 0, 2);
    } else if (c == '"' && QuotedString(&t)) {
      // t filled
    } else {
      t = Op(Tok::kByte, int32_t(c), 1);
    }
    return t;
  }

 private:
  // The byte at i: the closing brace reads as a line feed, the end as 0.
  unsigned At(size_t i) const {
    if (i >= length_) return 0;
    if (i == length_ - 1) return '\n';
    return (unsigned char)text_[i];
  }

  Token Op(Tok kind, int32_t value, size_t length) {
    Token t;
    t.kind = kind;
    t.value = value;
    t.text = text_ + pos_;
    t.length = length;
    pos_ += length;
    return t;
  }

  // A quoted string at pos_. The longest match of '"' [\x01-\x7f except
  // '\n']+ '"' decides whether there is a STRING token at all: there is
  // when a second quote follows at least one byte after the opening one,
  // with only such bytes in between. The token is then cut back to end at
  // the first quote after the opening one (so "" is an empty string when a
  // third quote follows), and the rest is scanned again.
  bool QuotedString(Token *t) {
    size_t open = pos_;
    size_t firstQuote = 0;
    bool closed = false;
    for (size_t i = open + 1;; ++i) {
      unsigned c = At(i);
      if (c == 0 || c >= 128 || c == '\n') break;
      if (c == '"') {
        if (firstQuote == 0) firstQuote = i;
        if (i >= open + 2) {
          closed = true;
          break;
        }
      }
    }
    if (!closed) return false;
    t->kind = Tok::kString;
    t->text = text_ + open + 1;
    t->length = firstQuote - open - 1;
    pos_ = firstQuote + 1;
    return true;
  }

  // The first entry whose name equals the token ignoring case, or -1. An
  // entry's name holds at most kAttrNameSize - 1 bytes, so a longer token
  // names nothing.
  int32_t FindEntry(const char *name, size_t length) const {
    if (length >= kAttrNameSize || !list_.entries) return -1;
    char token[kAttrNameSize];
    std::memcpy(token, name, length);
    token[length] = '\0';
    for (int32_t i = 0; i < list_.count; ++i) {
      if (visaStricmp(token, list_.entries[i].name)) return i;
    }
    return -1;
  }

  const char *text_;
  size_t length_;
  const AttrValueList &list_;
  size_t pos_ = 0;
};

// ------------------------------------------------------------- Comparisons

// Results are 1 or 0; a comparison of mismatched types sets *typeError.
int NumericCompare(const AttrValueList &list, int32_t index, int op, int32_t number, bool *typeError) {
  if (index < 0) return 0;
  const AttrValue &e = list.entries[index];
  if (e.flags & kAttrString) {
    // The entry holds the address of a string, which is no number.
    *typeError = true;
    return 0;
  }
  uint32_t v = e.value.number;
  uint32_t n = uint32_t(number);
  switch (op) {
    case kOpEq: return v == n;
    case kOpNe: return v != n;
    default: break;
  }
  bool less, greater;
  if (e.flags & kAttrUnsigned) {
    less = v < n;
    greater = v > n;
  } else {
    less = int32_t(v) < number;
    greater = int32_t(v) > number;
  }
  switch (op) {
    case kOpLt: return less;
    case kOpGt: return greater;
    case kOpLe: return !greater;
    default: return !less;  // kOpGe
  }
}

int StringCompare(const AttrValueList &list, int32_t index, int op, const char *text, size_t length,
                  bool *typeError) {
  if (index < 0) return 0;
  const AttrValue &e = list.entries[index];
  if (!(e.flags & kAttrString)) {
    *typeError = true;
    return 0;
  }
  const char *s = e.value.string ? e.value.string : "";
  bool equal = std::strlen(s) == length && std::memcmp(s, text, length) == 0;
  return op == kOpEq ? equal : !equal;
}

// ------------------------------------------------------------------ Parser

// Pending work on the parser's stack, innermost on top. Within one level
// of parentheses the stack holds at most one kOr (the or-expr so far), then
// at most one kAnd (the and-expr so far), then any number of kNot; a kParen
// opens the next level.
enum Frame : uint8_t { kParen, kNot, kOrFalse, kOrTrue, kAndFalse, kAndTrue };

class FrameStack {
 public:
  ~FrameStack() {
    if (frames_ != inline_) std::free(frames_);
  }
  bool Push(Frame f) {
    if (size_ == capacity_ && !Grow()) return false;
    frames_[size_++] = f;
    return true;
  }
  bool Empty() const { return size_ == 0; }
  Frame Top() const { return Frame(frames_[size_ - 1]); }
  bool TopIs(Frame a) const { return size_ && frames_[size_ - 1] == a; }
  bool TopIs(Frame a, Frame b) const { return TopIs(a) || TopIs(b); }
  void Pop() { --size_; }

 private:
  bool Grow() {
    size_t capacity = capacity_ * 2;
    void *grown = frames_ == inline_ ? std::malloc(capacity) : std::realloc(frames_, capacity);
    if (!grown) return false;
    if (frames_ == inline_) std::memcpy(grown, inline_, size_);
    frames_ = static_cast<uint8_t *>(grown);
    capacity_ = capacity;
    return true;
  }

  uint8_t inline_[64];
  uint8_t *frames_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof inline_;
};

bool IsByte(const Token &t, char c) { return t.kind == Tok::kByte && t.value == c; }

// 1, 0, or -1 for a syntax error, a type error or exhausted memory.
int32_t Parse(Scanner &scanner, const AttrValueList &list) {
  FrameStack stack;
  bool typeError = false;
  Token t = scanner.Next();
  for (;;) {
    // Expecting a unary.
    if (IsByte(t, '(') || IsByte(t, '!')) {
      if (!stack.Push(IsByte(t, '(') ? kParen : kNot)) return -1;
      t = scanner.Next();
      continue;
    }
    if (t.kind != Tok::kAttr) return -1;
    int32_t index = t.value;
    Token op = scanner.Next();
    if (op.kind != Tok::kEqOp && op.kind != Tok::kRelOp) return -1;
    Token literal = scanner.Next();
    int v;
    if (literal.kind == Tok::kNumber) {
      v = NumericCompare(list, index, op.value, literal.value, &typeError);
    } else if (literal.kind == Tok::kString && op.kind == Tok::kEqOp) {
      v = StringCompare(list, index, op.value, literal.text, literal.length, &typeError);
    } else {
      return -1;
    }
    t = scanner.Next();

    // Holding the unary v; t is the next token. Reduce as far as t allows.
    for (;;) {
      while (stack.TopIs(kNot)) {
        v = !v;
        stack.Pop();
      }
      if (stack.TopIs(kAndFalse, kAndTrue)) {
        v = (stack.Top() == kAndTrue) && v;
        stack.Pop();
      }
      if (t.kind == Tok::kAnd) {
        if (!stack.Push(v ? kAndTrue : kAndFalse)) return -1;
        break;
      }
      if (stack.TopIs(kOrFalse, kOrTrue)) {
        v = (stack.Top() == kOrTrue) || v;
        stack.Pop();
      }
      if (t.kind == Tok::kOr) {
        if (!stack.Push(v ? kOrTrue : kOrFalse)) return -1;
        break;
      }
      if (IsByte(t, ')') && stack.TopIs(kParen)) {
        stack.Pop();
        t = scanner.Next();
        continue;  // the parenthesised or-expr is a unary
      }
      if (IsByte(t, '\n') && stack.Empty()) {
        if (scanner.Next().kind != Tok::kEnd) return -1;
        return typeError ? -1 : v;
      }
      return -1;
    }
    t = scanner.Next();
  }
}

}  // namespace

int32_t EvalAttrExpr(const char *expression, const AttrValueList &list) {
  if (!expression) return -1;
  const char *open = std::strchr(expression, '{');
  size_t length = std::strlen(expression);
  if (!open || length == 0 || expression[length - 1] != '}') return -1;
  const char *text = open + 1;
  Scanner scanner(text, size_t(expression + length - text), list);
  return Parse(scanner, list);
}

void SetSkippedByteStream(std::FILE *stream) { g_skippedByteStream.store(stream, std::memory_order_relaxed); }

}  // namespace kxvisa::attr
