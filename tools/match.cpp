// SPDX-License-Identifier: MIT
// kxvisa match EXPR [NAME...]: which resource names an expression finds.
//
// Each name goes through visaMatchRsrcExpr; when the expression has an
// attribute part, visaMatchAttrExpr evaluates it against the --attr pairs,
// answered by library callbacks registered here: "opening" a candidate
// yields a handle that stands for it, and reading an attribute looks the
// pair up. VI_ATTR_RSRC_NAME answers with the candidate's name unless a
// pair gives it. Names of attributes the library does not know get
// identifiers of their own from the lookup callback, as numbers when the
// value reads as one, else as strings. Names of the attribute part that no
// candidate can have a value for here are warned about before any name is
// tried: otherwise a typo reads as a plain "no match".
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common.h"
#include "kxvisa/attrexpr.h"
#include "kxvisa/rsrcexpr.h"

namespace kxtool {
namespace {

const char kMatchUsage[] =
    "usage: kxvisa match [--attr NAME=VALUE]... [--json] EXPR [NAME...]\n"
    "\n"
    "Prints the resource names that the resource expression EXPR finds, one a\n"
    "line, in the order given. Without NAMEs the names are read from standard\n"
    "input, one a line. An attribute part in braces (EXPR ending in {...}) is\n"
    "evaluated against the --attr pairs, as if every candidate had those\n"
    "attributes; VI_ATTR_RSRC_NAME is the candidate's own name unless given.\n"
    "Options may come anywhere; '--' ends them (for names beginning with '-').\n"
    "A name in the attribute part that no candidate can have a value for (not\n"
    "built in and not given with --attr, a built-in one no --attr gives, a word\n"
    "not beginning with VI_ATTR) makes its comparisons false, and is warned\n"
    "about on standard error.\n"
    "\n"
    "  --attr NAME=VALUE  an attribute of every candidate; VALUE is a number\n"
    "                     (decimal, 0x hexadecimal) or, quoted or not, a string\n"
    "  --json             print {\"expression\":..,\"matched\":[..],\"rejected\":[..]}\n"
    "\n"
    "Exit status: 0 when at least one name matched, 1 when none did, 2 for a\n"
    "usage error, a malformed expression or output that could not be written.\n";

struct Attr {
  std::string name, text;
  bool number;
  ViUInt16 type;
  ViAttr id;
  long long value;
};

std::vector<Attr> g_attrs;
std::vector<std::string> g_candidates;

// The attributes that the library resolves by itself, with their types.
const struct {
  const char *name;
  ViAttr id;
  ViUInt16 type;
} kBuiltin[] = {
#define KXVISA_BUILTIN_ROW(name, id, type) {#name, id, type},
    KXVISA_BUILTIN_ATTRIBUTES(KXVISA_BUILTIN_ROW)
#undef KXVISA_BUILTIN_ROW
};
constexpr ViAttr kRsrcNameAttr = 0xBFFF0002u;
// Identifiers for other names: a range no standard attribute uses.
constexpr ViAttr kOwnAttrBase = 0x7FFF0000u;

bool ParseAttr(const char *arg, Attr *out) {
  const char *eq = strchr(arg, '=');
  if (!eq || eq == arg) return false;
  out->name.assign(arg, eq);
  out->text = eq + 1;
  if (out->text.size() >= 2 && (out->text.front() == '"' || out->text.front() == '\'') &&
      out->text.back() == out->text.front())
    out->text = out->text.substr(1, out->text.size() - 2);
  errno = 0;
  char *end = nullptr;
  out->value = strtoll(out->text.c_str(), &end, 0);
  out->number = !out->text.empty() && end && *end == 0 && errno == 0 && eq[1] != '"' && eq[1] != '\'';
  out->type = out->number ? KXVISA_ATTR_TYPE_INT32 : KXVISA_ATTR_TYPE_STRING;
  out->id = kOwnAttrBase + ViAttr(g_attrs.size());
  for (const auto &b : kBuiltin)
    if (!strcasecmp(out->name.c_str(), b.name)) {
      out->id = b.id;
      out->type = b.type;
    }
  return true;
}

// Handles are 1 + the candidate's index.
ViStatus OpenCb(ViSession, ViConstString rsrcName, ViUInt32, ViUInt32, ViSession *handle) {
  g_candidates.push_back(rsrcName ? rsrcName : "");
  *handle = ViSession(g_candidates.size());
  return VI_SUCCESS;
}

ViStatus CloseCb(ViSession) { return VI_SUCCESS; }
ViStatus ReservedCb() { return VI_SUCCESS; }

void StoreNumber(ViUInt16 type, long long v, void *out) {
  switch (type) {
    case KXVISA_ATTR_TYPE_INT8:
    case KXVISA_ATTR_TYPE_UINT8: *static_cast<ViUInt8 *>(out) = ViUInt8(v); break;
    case KXVISA_ATTR_TYPE_INT16:
    case KXVISA_ATTR_TYPE_UINT16: {
      ViUInt16 x = ViUInt16(v);
      memcpy(out, &x, sizeof x);
      break;
    }
    default: {
      ViUInt32 x = ViUInt32(v);
      memcpy(out, &x, sizeof x);
    }
  }
}

void StoreString(const std::string &s, void *out) {
  size_t n = s.size() < 255 ? s.size() : 255;
  memcpy(out, s.data(), n);
  static_cast<char *>(out)[n] = 0;
}

ViStatus GetAttributeCb(ViSession vi, ViAttr attr, void *value) {
  for (const Attr &a : g_attrs) {
    if (a.id != attr) continue;
    bool wantString = a.type == KXVISA_ATTR_TYPE_STRING;
    if (wantString)
      StoreString(a.text, value);
    else if (a.number)
      StoreNumber(a.type, a.value, value);
    else
      return ViStatus(0xBFFF001D);  // not a number for a numeric attribute: unreadable
    return VI_SUCCESS;
  }
  if (attr == kRsrcNameAttr && vi >= 1 && size_t(vi) <= g_candidates.size()) {
    StoreString(g_candidates[size_t(vi) - 1], value);
    return VI_SUCCESS;
  }
  return ViStatus(0xBFFF001D);  // VI_ERROR_NSUP_ATTR
}

ViStatus LookupCb(ViSession, ViConstString name, ViBoolean *known, ViUInt16 *typeCode, ViAttr *attr, ViAddr) {
  for (const Attr &a : g_attrs)
    if (!strcasecmp(a.name.c_str(), name)) {
      *known = VI_TRUE;
      *typeCode = a.type;
      *attr = a.id;
      return VI_SUCCESS;
    }
  *known = VI_FALSE;
  return VI_SUCCESS;
}

// Edit distance of two names, ignoring case, for suggestions.
size_t Distance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      bool same = toupper((unsigned char)a[i - 1]) == toupper((unsigned char)b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// A line on stderr for every name of the attribute part that no candidate
// can have a value for here, so that a typo does not look like a plain
// "no match": a word that is no attribute name (the library reads only
// names that begin with VI_ATTR), a name that is neither built in nor
// given with --attr, and a built-in name that no --attr gives (only
// VI_ATTR_RSRC_NAME has a value of its own). The words are found as the
// library scans them: letters, digits and '_' from a letter, outside
// quoted strings.
void WarnAboutNames(const char *expr) {
  const char *p = strchr(expr, '{');
  if (!p) return;
  std::vector<std::string> words;
  for (++p; *p;) {
    if (*p == '"') {
      const char *close = strchr(p + 1, '"');
      p = close ? close + 1 : p + strlen(p);
    } else if (isalpha((unsigned char)*p)) {
      const char *begin = p;
      while (isalnum((unsigned char)*p) || *p == '_') ++p;
      words.emplace_back(begin, p);
    } else {
      ++p;
    }
  }
  auto same = [](const std::string &a, const std::string &b) { return !strcasecmp(a.c_str(), b.c_str()); };
  auto isName = [](const std::string &w) { return w.compare(0, 7, "VI_ATTR") == 0; };
  std::vector<std::string> seen;
  for (const std::string &name : words) {
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string &s) { return same(s, name); })) continue;
    seen.push_back(name);
    // A word is read under the name it shares, ignoring case, with one the
    // library reads.
    if (!isName(name)) {
      if (std::none_of(words.begin(), words.end(), [&](const std::string &w) { return isName(w) && same(w, name); }))
        fprintf(stderr, "kxvisa match: warning: '%s' is no attribute name (names begin with VI_ATTR), so its "
                        "comparisons are false\n", name.c_str());
      continue;
    }
    if (std::any_of(g_attrs.begin(), g_attrs.end(), [&](const Attr &a) { return same(a.name, name); })) continue;
    if (std::any_of(std::begin(kBuiltin), std::end(kBuiltin), [&](const auto &b) { return same(b.name, name); })) {
      if (!same(name, "VI_ATTR_RSRC_NAME"))
        fprintf(stderr, "kxvisa match: warning: no --attr gives %s a value, so its comparisons are false (give it "
                        "with --attr %s=VALUE)\n", name.c_str(), name.c_str());
      continue;
    }
    // The nearest known name, when it is near enough to be a typo.
    std::string nearest;
    size_t best = 3;
    auto consider = [&](const std::string &known) {
      size_t d = Distance(name, known);
      if (d < best) {
        best = d;
        nearest = known;
      }
    };
    for (const auto &b : kBuiltin) consider(b.name);
    for (const Attr &a : g_attrs) consider(a.name);
    fprintf(stderr, "kxvisa match: warning: unknown attribute %s (not built in, and no --attr gives it), so its "
                    "comparisons are false%s%s%s\n", name.c_str(), nearest.empty() ? "" : "; did you mean ",
            nearest.c_str(), nearest.empty() ? "" : "?");
  }
}

}  // namespace

int CmdMatch(int argc, char **argv) {
  Args args;
  if (!ParseArgs("match", argc, argv, {{"--json", false}, {"--attr", true}}, &args)) return 2;
  if (args.help) {
    fputs(kMatchUsage, stdout);
    return 0;
  }
  for (const std::string &pair : args.Values("--attr")) {
    Attr a;
    if (!ParseAttr(pair.c_str(), &a)) return UsageError("match", "--attr needs NAME=VALUE, not '" + pair + "'");
    g_attrs.push_back(a);
  }
  if (args.operands.empty()) return UsageError("match", "missing expression");
  const bool json = args.Has("--json");
  const char *expr = args.operands[0].c_str();
  std::vector<std::string> names(args.operands.begin() + 1, args.operands.end());
  const bool namesGiven = !names.empty();
  WarnAboutNames(expr);
  std::string problem = AttachProblem();
  if (!problem.empty()) fprintf(stderr, "kxvisa match: %s\n", problem.c_str());
  if (!namesGiven) {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) names.push_back(line);
    }
  }
  kxvisaSetLibraryCallbacks(OpenCb, GetAttributeCb, ReservedCb, CloseCb);

  std::vector<std::string> matched, rejected;
  for (const std::string &name : names) {
    ViBoolean attrPresent = VI_FALSE;
    ViStatus st = visaMatchRsrcExpr(ViObject(1), expr, name.c_str(), &attrPresent);
    if (st == ViStatus(0xBFFF0010)) {  // VI_ERROR_INV_EXPR
      fprintf(stderr, "kxvisa match: malformed expression '%s'\n", expr);
      return 2;
    }
    if (st == VI_SUCCESS && attrPresent) {
      st = visaMatchAttrExpr(ViSession(1), expr, name.c_str(), LookupCb, nullptr);
      if (st == ViStatus(0xBFFF0010)) {
        fprintf(stderr, "kxvisa match: malformed attribute part in '%s'\n", expr);
        return 2;
      }
    }
    if (st == VI_SUCCESS) {
      matched.push_back(name);
    } else {
      // VI_ERROR_RSRC_NFOUND is a plain "no"; anything else is worth a line.
      if (st != ViStatus(0xBFFF0011))
        fprintf(stderr, "kxvisa match: '%s': %s\n", name.c_str(), StatusText(st).c_str());
      rejected.push_back(name);
    }
  }
  if (json) {
    printf("{\"expression\":%s,\"matched\":[", JsonString(expr).c_str());
    for (size_t i = 0; i < matched.size(); ++i) printf("%s%s", i ? "," : "", JsonString(matched[i]).c_str());
    printf("],\"rejected\":[");
    for (size_t i = 0; i < rejected.size(); ++i) printf("%s%s", i ? "," : "", JsonString(rejected[i]).c_str());
    printf("]}\n");
  } else {
    for (const std::string &m : matched) printf("%s\n", m.c_str());
  }
  return matched.empty() ? 1 : 0;
}

}  // namespace kxtool
