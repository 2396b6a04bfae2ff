// SPDX-License-Identifier: MIT
// A small JSON reader for checking the tool's --json output field by
// field: objects, arrays, strings (with \u escapes below 0x100), numbers,
// true, false and null. A malformed text parses to a value of kind kBad.
#ifndef KXVISA_TESTS_TOOLS_JSON_H
#define KXVISA_TESTS_TOOLS_JSON_H

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kxtooltest {

// Turns JSON text into a tree of values by recursive descent and lets tests walk it by key or
// index. Parse starts Value at position 0, and Value calls itself for members and elements; the
// helpers share one position by reference and move it past what they accept. A failure at any
// depth makes the whole result kBad. Lookups that miss also give kBad, so chained access needs no
// checks between steps.
struct Json {
  enum Kind { kBad, kNull, kBool, kNumber, kString, kArray, kObject } kind = kBad;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  const Json &operator[](const std::string &key) const {
    // Static, so the returned reference stays valid; being kBad itself, it lets v["a"]["b"].Int()
    // on a missing key end in 0.
    static const Json bad;
    auto it = object.find(key);
    return kind == kObject && it != object.end() ? it->second : bad;
  }
  const Json &operator[](size_t i) const {
    static const Json bad;
    return kind == kArray && i < array.size() ? array[i] : bad;
  }
  size_t size() const { return kind == kArray ? array.size() : kind == kObject ? object.size() : 0; }
  // A parsed value that is no number gives 0, so check kind to tell a missing field from a real 0.
  long long Int() const { return (long long)number; }
  bool Has(const std::string &key) const { return kind == kObject && object.count(key) != 0; }

  static Json Parse(const std::string &text) {
    size_t at = 0;
    Json v = Value(text, at);
    Space(text, at);
    // Text left after the value is an error: "1 2" stops at position 2 of 3 and gives kBad.
    if (at != text.size()) return Json();
    return v;
  }

 private:
  static void Space(const std::string &t, size_t &at) {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\n' || t[at] == '\r' || t[at] == '\t')) ++at;
  }
  static bool Literal(const std::string &t, size_t &at, const char *word) {
    size_t n = std::char_traits<char>::length(word);
    // A text shorter than word compares unequal; "nullx" matches here and is refused later, when
    // the caller meets the 'x'.
    if (t.compare(at, n, word) != 0) return false;
    at += n;
    return true;
  }
  static bool String(const std::string &t, size_t &at, std::string *out) {
    if (at >= t.size() || t[at] != '"') return false;
    for (++at; at < t.size(); ++at) {
      char c = t[at];
      if (c == '"') {
        ++at;
        return true;
      }
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (++at >= t.size()) return false;
      switch (t[at]) {
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          if (at + 4 >= t.size()) return false;
          unsigned long cp = strtoul(t.substr(at + 1, 4).c_str(), nullptr, 16);
          if (cp > 0xFF) return false;
          *out += char(cp);
          // Stops on the last digit; the loop's ++at then steps past it.
          at += 4;
          break;
        }
        default: *out += t[at];
      }
    }
    return false;
  }
  static Json Value(const std::string &t, size_t &at) {
    Json v;
    Space(t, at);
    if (at >= t.size()) return v;
    char c = t[at];
    if (c == '{') {
      ++at;
      Space(t, at);
      if (at < t.size() && t[at] == '}') {
        ++at;
        v.kind = kObject;
        return v;
      }
      for (;;) {
        Space(t, at);
        std::string key;
        if (!String(t, at, &key)) return Json();
        Space(t, at);
        if (at >= t.size() || t[at++] != ':') return Json();
        Json item = Value(t, at);
        if (item.kind == kBad) return Json();
        // A repeated key keeps its last value.
        v.object[key] = item;
        Space(t, at);
        if (at < t.size() && t[at] == ',') {
          ++at;
          // A key must follow the comma, so {"a":1,} fails in String at the '}'.
          continue;
        }
        if (at < t.size() && t[at] == '}') {
          ++at;
          v.kind = kObject;
          return v;
        }
        return Json();
      }
    }
    if (c == '[') {
      ++at;
      Space(t, at);
      if (at < t.size() && t[at] == ']') {
        ++at;
        v.kind = kArray;
        return v;
      }
      for (;;) {
        Json item = Value(t, at);
        if (item.kind == kBad) return Json();
        v.array.push_back(item);
        Space(t, at);
        if (at < t.size() && t[at] == ',') {
          ++at;
          continue;
        }
        if (at < t.size() && t[at] == ']') {
          ++at;
          v.kind = kArray;
          return v;
        }
        return Json();
      }
    }
    if (c == '"') {
      if (!String(t, at, &v.string)) return Json();
      v.kind = kString;
      return v;
    }
    if (Literal(t, at, "true")) {
      v.kind = kBool;
      v.boolean = true;
      return v;
    }
    if (Literal(t, at, "false")) {
      v.kind = kBool;
      return v;
    }
    if (Literal(t, at, "null")) {
      v.kind = kNull;
      return v;
    }
    char *end = nullptr;
    v.number = strtod(t.c_str() + at, &end);
    // No character read means no value starts here, which also refuses the ']' in [1,].
    if (end == t.c_str() + at) return Json();
    at = size_t(end - t.c_str());
    v.kind = kNumber;
    return v;
  }
};

}  // namespace kxtooltest

#endif  // KXVISA_TESTS_TOOLS_JSON_H
