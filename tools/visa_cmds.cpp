// SPDX-License-Identifier: MIT
// kxvisa list [EXPR] and kxvisa query RSRC COMMAND: the VISA core library
// (libkxvisa.so) seen from the command line, through its standard API.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "kxvisa/config.h"
#include "visa.h"

namespace kxtool {
namespace {

// Both commands check their arguments before they touch the library, so help and usage errors
// return early, and then open one resource manager session that the later VISA calls depend on.
// Listing runs a single search, labels each hit by comparing it with the names parsed from the
// configuration file, and gathers the output in one string that is printed at the end. Querying is
// a chain of open, set-up, write and read that stops at the first failing call. Negative statuses
// count as errors throughout, and the helpers turn them into a message and an exit status.
const char kListUsage[] =
    "usage: kxvisa list [--json] [EXPR]\n"
    "\n"
    "Lists what a resource search (viFindRsrc) finds for the resource expression\n"
    "EXPR (default ?*), one resource a line: its name, interface type, resource\n"
    "class, alias, and where it came from (\"configured\": section LAN-INSTRUMENTS\n"
    "of visaconf.ini; \"serial port\": a port of this machine; \"passport\": found\n"
    "by a passport).\n"
    "\n"
    "  --json  print {\"expression\":..,\"resources\":[{\"name\":..,\"interface\":..,\n"
    "          \"class\":..,\"alias\":..,\"source\":..}]}\n"
    "\n"
    "Exit status: 0 when something was found, 1 when nothing was, 2 for a usage\n"
    "error, a malformed expression or output that could not be written.\n";

const char kQueryUsage[] =
    "usage: kxvisa query [--timeout MS] RSRC COMMAND\n"
    "\n"
    "Opens the resource RSRC (a resource name or an alias), writes COMMAND and a\n"
    "line feed, reads one reply ending in a line feed and prints it.\n"
    "\n"
    "  --timeout MS  the open and I/O time-out in milliseconds (default 2000)\n"
    "\n"
    "Exit status: 0 when a reply came, 1 when a VISA call failed (the call and its\n"
    "status are shown), 2 for a usage error.\n";

std::string Describe(ViStatus status) {
  char text[256] = {};
  viStatusDesc(VI_NULL, status, text);
  return text;
}

// Returns the exit status 1 itself, so that a caller can report and leave in one statement.
int Fail(const char *command, const char *call, ViStatus status) {
  fprintf(stderr, "kxvisa %s: %s failed: %s\n", command, call, Describe(status).c_str());
  return 1;
}

const char *IntfName(ViUInt16 type) {
  switch (type) {
    case VI_INTF_GPIB: return "GPIB";
    case VI_INTF_VXI: return "VXI";
    case VI_INTF_ASRL: return "ASRL";
    case VI_INTF_PXI: return "PXI";
    case VI_INTF_TCPIP: return "TCPIP";
    case VI_INTF_USB: return "USB";
    default: return "?";
  }
}

// The canonical names of the configured LAN instruments.
std::vector<std::string> Configured(ViSession rm) {
  std::vector<std::string> names;
  char path[260] = {};
  visaConfigIniPath(path);
  // Indexes start at 1 and the first one without a value ends the scan: with values at 1, 2 and 4,
  // only the first two are read.
  for (ViUInt16 i = 1; i < 1000; ++i) {
    char value[4096] = {};
    visaGetIniIndexString(path, "LAN-INSTRUMENTS", "Resource", i, "", value);
    if (!value[0]) break;
    ViUInt16 type, num;
    char cls[VI_FIND_BUFLEN], expanded[VI_FIND_BUFLEN], alias[VI_FIND_BUFLEN];
    // The expanded form is kept because CmdList compares names as exact strings. An entry that
    // does not parse is skipped without ending the scan.
    if (viParseRsrcEx(rm, value, &type, &num, cls, expanded, alias) == VI_SUCCESS) names.push_back(expanded);
  }
  return names;
}

}  // namespace

int CmdList(int argc, char **argv) {
  Args args;
  if (!ParseArgs("list", argc, argv, {{"--json", false}}, &args)) return 2;
  if (args.help) {
    fputs(kListUsage, stdout);
    return 0;
  }
  if (args.operands.size() > 1) return UnexpectedArgument("list", args.operands[1]);
  const bool json = args.Has("--json");
  const char *expr = args.operands.empty() ? "?*" : args.operands[0].c_str();
  if (!RequireAttach("list")) return 1;
  ViSession rm = VI_NULL;
  ViStatus status = viOpenDefaultRM(&rm);
  if (status < 0) return Fail("list", "viOpenDefaultRM", status);
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char name[VI_FIND_BUFLEN] = {};
  status = viFindRsrc(rm, expr, &list, &count, name);
  // A malformed expression is the user's mistake, so it gives 2 like a usage error; other search
  // failures give 1.
  if (status == VI_ERROR_INV_EXPR) {
    fprintf(stderr, "kxvisa list: malformed expression '%s'\n", expr);
    viClose(rm);
    return 2;
  }
  // Finding nothing is let through: the loop below is skipped, JSON output still gets its empty
  // array, and the negative status makes the exit status 1.
  if (status < 0 && status != VI_ERROR_RSRC_NFOUND) {
    viClose(rm);
    return Fail("list", "viFindRsrc", status);
  }
  std::vector<std::string> configured = Configured(rm);
  std::string out = json ? "{\"expression\":" + JsonString(expr) + ",\"resources\":[" : "";
  for (ViUInt32 i = 0; status >= 0 && i < count; ++i) {
    // viFindRsrc has already put the first match in name, so a count of 3 takes two viFindNext
    // calls.
    if (i && viFindNext(list, name) != VI_SUCCESS) break;
    ViUInt16 type = 0, num = 0;
    char cls[VI_FIND_BUFLEN] = "", expanded[VI_FIND_BUFLEN] = "", alias[VI_FIND_BUFLEN] = "";
    // The status is ignored, so the outputs are initialised above: a name that leaves them
    // untouched is still listed, with "?" as its interface.
    viParseRsrcEx(rm, name, &type, &num, cls, expanded, alias);
    const char *source = "passport";
    for (const std::string &c : configured)
      if (c == name) source = "configured";
    // A configured name keeps that label even if it is a serial port. The 9 is the length of
    // "ASRL/dev/".
    if (!strcmp(source, "passport") && type == VI_INTF_ASRL && !strncmp(name, "ASRL/dev/", 9)) source = "serial port";
    if (json) {
      out += std::string(i ? "," : "") + "{\"name\":" + JsonString(name) + ",\"interface\":" +
             JsonString(IntfName(type)) + ",\"class\":" + JsonString(cls) + ",\"alias\":" + JsonString(alias) +
             ",\"source\":" + JsonString(source) + "}";
    } else {
      char line[1024];
      snprintf(line, sizeof line, "%-40s %-6s %-9s %-12s %s\n", name, IntfName(type), cls, alias[0] ? alias : "-",
               source);
      out += line;
    }
  }
  if (json) out += "]}\n";
  fputs(out.c_str(), stdout);
  if (list) viClose(list);
  viClose(rm);
  return status >= 0 ? 0 : 1;
}

int CmdQuery(int argc, char **argv) {
  Args parsed;
  if (!ParseArgs("query", argc, argv, {{"--timeout", true}}, &parsed)) return 2;
  if (parsed.help) {
    fputs(kQueryUsage, stdout);
    return 0;
  }
  ViUInt32 timeout = 2000;
  for (const std::string &t : parsed.Values("--timeout")) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(t.c_str(), &end, 10);
    // strtoull accepts leading blanks and a sign, and would wrap "-1" to a huge value, hence the
    // digit test. *end refuses "20ms", errno catches overflow of the 64-bit value, and the last
    // test keeps the number within ViUInt32.
    if (t.empty() || !isdigit((unsigned char)t[0]) || *end || errno || v > 0xFFFFFFFFull)
      return UsageError("query", "--timeout needs a number of milliseconds, not '" + t + "'");
    // When the option is repeated every value is checked and the last one wins.
    timeout = ViUInt32(v);
  }
  // The command must be one argument, so one containing spaces has to be quoted in the shell.
  if (parsed.operands.size() > 2) return UnexpectedArgument("query", parsed.operands[2]);
  if (parsed.operands.size() < 2)
    return UsageError("query", parsed.operands.empty() ? "missing resource and command" : "missing command");
  std::vector<const char *> args{parsed.operands[0].c_str(), parsed.operands[1].c_str()};
  if (!RequireAttach("query")) return 1;
  ViSession rm = VI_NULL, vi = VI_NULL;
  ViStatus status = viOpenDefaultRM(&rm);
  if (status < 0) return Fail("query", "viOpenDefaultRM", status);
  int result = 0;
  std::string command = std::string(args[1]) + "\n";
  std::string reply(65536, '\0');
  ViUInt32 n = 0;
  // Each condition stores its status before testing it, so the branch that runs reports the call
  // that failed. The time-out serves the open here and the I/O through VI_ATTR_TMO_VALUE.
  if ((status = viOpen(rm, args[0], VI_NO_LOCK, timeout, &vi)) < 0) {
    result = Fail("query", "viOpen", status);
  } else if ((status = viSetAttribute(vi, VI_ATTR_TMO_VALUE, timeout)) < 0 ||
             (status = viSetAttribute(vi, VI_ATTR_TERMCHAR, '\n')) < 0 ||
             (status = viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE)) < 0) {
    result = Fail("query", "viSetAttribute", status);
  } else if ((status = viWrite(vi, reinterpret_cast<ViConstBuf>(command.data()), ViUInt32(command.size()), &n)) <
             0) {
    result = Fail("query", "viWrite", status);
  } else if ((status = viRead(vi, reinterpret_cast<ViPBuf>(reply.data()), ViUInt32(reply.size()), &n)) < 0) {
    result = Fail("query", "viRead", status);
  } else {
    // Written by length, since a reply may contain zero bytes. A line feed is added only if the
    // reply lacks one; testing n == 0 first keeps n - 1 from wrapping.
    fwrite(reply.data(), 1, n, stdout);
    if (n == 0 || reply[n - 1] != '\n') fputc('\n', stdout);
  }
  // Closing the resource manager session also closes vi, which was opened through it.
  viClose(rm);
  return result;
}

}  // namespace kxtool
