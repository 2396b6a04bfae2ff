// SPDX-License-Identifier: MIT
// Fuzzes visaMatchRsrcExpr. The input is an expression and a resource
// name separated by the first NUL byte (no NUL: the whole input is the
// expression and the name is empty). The answer must be the same when the
// thread's compiled expression is reused (second call) and when the
// pattern is prepared and matched without it, and the same as the general
// search gives without the direct forms of some nodes (unless one of them
// stopped at the work limit, which the direct forms reach later). The remote split runs on the
// same expression, and a matching name goes into a find list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kxvisa/platform.h"
#include "kxvisa/rsrcexpr.h"
#include "match/regex.h"
#include "match/rsrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(bytes, 0, size));
  std::string expression(bytes, nul ? size_t(nul - bytes) : size);
  std::string name = nul ? std::string(nul + 1, size - size_t(nul - bytes) - 1) : std::string();
  name.resize(strnlen(name.c_str(), name.size()));

  ViBoolean attr = 7;
  ViStatus status = visaMatchRsrcExpr(1, expression.c_str(), name.c_str(), &attr);
  if (name.size() >= 256) {
    if (status != VI_ERROR_INV_RSRC_NAME) __builtin_trap();
    return 0;
  }
  if (attr != (expression.find('{') != std::string::npos ? 1 : 0)) __builtin_trap();
  if (status != VI_SUCCESS && status != VI_ERROR_RSRC_NFOUND && status != VI_ERROR_INV_EXPR) __builtin_trap();
  if (status == VI_SUCCESS && name.empty()) __builtin_trap();
  // The cross-checks triple the work: short names only, so that the
  // pathological expressions stay within the time-out.
  if (name.size() <= 32) {
    if (visaMatchRsrcExpr(1, expression.c_str(), name.c_str(), &attr) != status) __builtin_trap();
    char *pattern, *buffer;
    ViStatus direct = VI_ERROR_INV_EXPR;
    if (kxvisa::match::PreparePattern(expression.c_str(), nullptr, 0, &pattern, &buffer)) {
      int32_t whole = 0;
      int rc = kxvisa::match::RegexMatchesWhole(pattern, 0, name.c_str(), int32_t(name.size()), 1, &whole);
      direct = rc < 0 ? VI_ERROR_INV_EXPR : whole ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
      int32_t general = 0;
      int rg = kxvisa::match::RegexMatchesWhole(pattern, 0, name.c_str(), int32_t(name.size()), 1, &general,
                                                kxvisa::match::RxWork::kRememberGeneral);
      if (rc == 0 && rg == 0 && general != whole) __builtin_trap();
      if (rc < 0 && rc != kxvisa::match::kRxNoMemory && rg != rc) __builtin_trap();
    }
    visaFree(buffer);
    if (direct != status) __builtin_trap();
  }

  std::string host(expression.size() + 1, '\0');
  ViConstString rest = nullptr;
  ViBoolean remote = visaIsRsrcExprRemote(expression.c_str(), host.data(), &rest);
  if (rest < expression.c_str() || rest > expression.c_str() + expression.size()) __builtin_trap();
  if (!remote && host[0] != 0) __builtin_trap();

  if (status == VI_SUCCESS) {
    kxvisaFindList list = {};
    list.remoteNames = remote;
    if (visaRsrcFound(&list, name.c_str(), 1) == VI_SUCCESS &&
        visaRsrcFound(&list, name.c_str(), 2) != VI_ERROR_INV_SETUP)
      __builtin_trap();
    visaFree(list.rsrcNames);
    visaFree(list.tags);
  }
  return 0;
}
