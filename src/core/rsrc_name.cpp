// SPDX-License-Identifier: MIT
#include "core/rsrc_name.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "visa.h"

namespace kxvisa::core {
namespace {

// How a part is checked: free text, a decimal number, or a number that may
// also be written in hexadecimal.
enum class Check { kText, kDecimal };

struct Field {
  const char *dflt;  // null: the part must be given
  Check check;
};

// One row per resource class: the fields after the board, in order, and
// whether the class is the type's default (used when a name ends without a
// class). The board comes first in every class and defaults to "0".
struct ClassSyntax {
  const char *intf;
  ViUInt16 intfType;
  const char *rsrcClass;
  bool isDefault;
  std::vector<Field> fields;
};

const std::vector<ClassSyntax> &Syntaxes() {
  static const std::vector<ClassSyntax> table = {
      {"GPIB", VI_INTF_GPIB, "INSTR", true, {{nullptr, Check::kDecimal}, {"0", Check::kDecimal}}},
      {"GPIB", VI_INTF_GPIB, "INTFC", false, {}},
      {"ASRL", VI_INTF_ASRL, "INSTR", true, {}},
      {"TCPIP", VI_INTF_TCPIP, "INSTR", true, {{nullptr, Check::kText}, {"inst0", Check::kText}}},
      {"TCPIP", VI_INTF_TCPIP, "SOCKET", false, {{nullptr, Check::kText}, {nullptr, Check::kDecimal}}},
      {"USB", VI_INTF_USB, "INSTR", true,
       {{nullptr, Check::kText}, {nullptr, Check::kText}, {nullptr, Check::kText}, {"0", Check::kDecimal}}},
      {"USB", VI_INTF_USB, "RAW", false,
       {{nullptr, Check::kText}, {nullptr, Check::kText}, {nullptr, Check::kText}, {"0", Check::kDecimal}}},
      {"PXI", VI_INTF_PXI, "BACKPLANE", false, {{nullptr, Check::kDecimal}}},
      {"PXI", VI_INTF_PXI, "MEMACC", false, {}},
      {"VXI", VI_INTF_VXI, "BACKPLANE", false, {{nullptr, Check::kDecimal}}},
      {"VXI", VI_INTF_VXI, "INSTR", true, {{nullptr, Check::kDecimal}}},
      {"VXI", VI_INTF_VXI, "MEMACC", false, {}},
      {"VXI", VI_INTF_VXI, "SERVANT", false, {}},
  };
  return table;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsDecimal(const std::string &s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find("::", start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 2;
  }
}

bool Copy(char *to, const std::string &from) {
  if (from.size() >= KXVISA_RSRC_TEXT) return false;
  memcpy(to, from.c_str(), from.size() + 1);
  return true;
}

}  // namespace

ViStatus ParseRsrcName(const char *name, kxvisaRsrcDesc *out) {
  if (!name) return VI_ERROR_INV_RSRC_NAME;
  std::string_view text(name);
  if (text.size() >= KXVISA_RSRC_TEXT) return VI_ERROR_INV_RSRC_NAME;
  const char *intfs[] = {"GPIB", "ASRL", "TCPIP", "USB", "PXI", "VXI"};
  const char *intf = nullptr;
  for (const char *candidate : intfs)
    if (EqualNoCase(text.substr(0, strlen(candidate)), candidate)) intf = candidate;
  if (!intf) return VI_ERROR_INV_RSRC_NAME;

  std::vector<std::string> parts;
  if (text.size() > strlen(intf)) parts = Split(text.substr(strlen(intf)));
  // A part that begins or ends with ':' would run into its separator, and
  // the canonical name would split differently.
  for (const std::string &p : parts)
    if (!p.empty() && (p.front() == ':' || p.back() == ':')) return VI_ERROR_INV_RSRC_NAME;
  // The last part names the class when it is one of the type's classes;
  // otherwise the type's default class applies.
  const ClassSyntax *syntax = nullptr;
  if (!parts.empty()) {
    for (const ClassSyntax &c : Syntaxes())
      if (c.intf == std::string_view(intf) && EqualNoCase(parts.back(), c.rsrcClass)) syntax = &c;
    if (syntax) parts.pop_back();
  }
  if (!syntax) {
    for (const ClassSyntax &c : Syntaxes())
      if (c.intf == std::string_view(intf) && c.isDefault) syntax = &c;
    if (!syntax) return VI_ERROR_INV_RSRC_NAME;
  }

  // parts[0] is the board; the fields follow. Fields with defaults may be
  // left out from the end of the list of optional ones, as many as are
  // missing; the mandatory ones are taken in order.
  const std::vector<Field> &fields = syntax->fields;
  size_t withDefaults = 1;  // the board
  for (const Field &f : fields) withDefaults += f.dflt != nullptr;
  if (parts.size() < withDefaults || parts.size() > fields.size() + 1) return VI_ERROR_INV_RSRC_NAME;

  std::string board = parts[0].empty() ? "0" : parts[0];
  std::vector<std::string> values;
  size_t next = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    size_t pending = parts.size() - next;
    size_t remaining = fields.size() - i;
    if (pending >= remaining) {
      values.push_back(parts[next++]);
    } else if (fields[i].dflt) {
      values.emplace_back(fields[i].dflt);
    } else {
      if (pending == 0) return VI_ERROR_INV_RSRC_NAME;
      values.push_back(parts[next++]);
    }
    if (!fields[i].dflt && values.back().empty()) return VI_ERROR_INV_RSRC_NAME;
    if (fields[i].check == Check::kDecimal && !IsDecimal(values.back())) return VI_ERROR_INV_RSRC_NAME;
  }

  kxvisaRsrcDesc d;
  memset(&d, 0, sizeof d);
  d.intfType = syntax->intfType;
  snprintf(d.intfName, sizeof d.intfName, "%s", intf);
  snprintf(d.rsrcClass, sizeof d.rsrcClass, "%s", syntax->rsrcClass);
  if (IsDecimal(board)) {
    unsigned long n = strtoul(board.c_str(), nullptr, 10);
    if (n > 0xFFFF) return VI_ERROR_INV_RSRC_NAME;
    d.intfNum = ViUInt16(n);
  } else if (syntax->intfType != VI_INTF_ASRL || board[0] != '/') {
    // Only a serial board may be a device path.
    return VI_ERROR_INV_RSRC_NAME;
  }
  std::string canonical = std::string(intf) + board;
  for (const std::string &v : values) canonical += "::" + v;
  canonical += std::string("::") + syntax->rsrcClass;
  if (!Copy(d.board, board) || !Copy(d.canonical, canonical)) return VI_ERROR_INV_RSRC_NAME;
  d.partCount = ViUInt16(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    if (!Copy(d.parts[i], values[i])) return VI_ERROR_INV_RSRC_NAME;
  *out = d;
  return VI_SUCCESS;
}

}  // namespace kxvisa::core
