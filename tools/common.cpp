// SPDX-License-Identifier: MIT
// Helpers shared by the subcommands; see common.h.
#include "common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "kxvisa/lifetime.h"
#include "kxvisa/version.h"

namespace kxtool {

std::string JsonString(const std::string &s) {
  std::string out = "\"";
  // Unsigned matters: as a signed char, a byte such as 0xC3 would be negative and print as
  // ffffffc3.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Bytes outside printable ASCII keep their value as a code point,
          // so that the output is always valid UTF-8.
          char buf[8];
          // A byte gives four hex digits, so the text takes six characters and the terminator,
          // which fits in 8.
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// The code comes first in either case; a status that is not in the table is given as hex alone.
std::string StatusText(ViStatus status) {
  static const struct {
    ViStatus code;
    const char *name;
  } kNames[] = {
      {VI_SUCCESS, "VI_SUCCESS"},
      {ViStatus(0x3FFF0098), "VI_SUCCESS_NCHAIN"},
      {ViStatus(0x3FFF0099), "VI_SUCCESS_NESTED_SHARED"},
      {ViStatus(0x3FFF009A), "VI_SUCCESS_NESTED_EXCLUSIVE"},
      {ViStatus(0x3FFF009B), "VI_SUCCESS_SYNC"},
      {ViStatus(0xBFFF0000), "VI_ERROR_SYSTEM_ERROR"},
      {ViStatus(0xBFFF000E), "VI_ERROR_INV_OBJECT"},
      {ViStatus(0xBFFF000F), "VI_ERROR_RSRC_LOCKED"},
      {ViStatus(0xBFFF0010), "VI_ERROR_INV_EXPR"},
      {ViStatus(0xBFFF0011), "VI_ERROR_RSRC_NFOUND"},
      {ViStatus(0xBFFF0012), "VI_ERROR_INV_RSRC_NAME"},
      {ViStatus(0xBFFF0015), "VI_ERROR_TMO"},
      {ViStatus(0xBFFF0020), "VI_ERROR_INV_LOCK_TYPE"},
      {ViStatus(0xBFFF0021), "VI_ERROR_INV_ACCESS_KEY"},
      {ViStatus(0xBFFF003A), "VI_ERROR_INV_SETUP"},
      {ViStatus(0xBFFF003C), "VI_ERROR_ALLOC"},
      {ViStatus(0xBFFF0071), "VI_ERROR_USER_BUF"},
      {ViStatus(0xBFFF00A1), "VI_ERROR_FILE_ACCESS"},
      {ViStatus(0xBFFF00A8), "VI_ERROR_NPERMISSION"},
      {ViStatus(0xBFFF0078), "VI_ERROR_INV_PARAMETER"},
      {ViStatus(0xBFFF009C), "VI_ERROR_SESN_NLOCKED"},
  };
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X", unsigned(status));
  for (const auto &n : kNames)
    if (n.code == status) return std::string(hex) + " " + n.name;
  return hex;
}

int PrintVersion() {
  printf("kxvisa %s\nservices library %s\n", ToolVersion(), kxvisaVersion());
  return 0;
}

bool IsHelp(const char *arg) { return !strcmp(arg, "--help") || !strcmp(arg, "-h"); }

// Names are compared as ParseArgs stored them, with their leading dashes.
bool Args::Has(const char *name) const {
  for (const auto &o : options)
    if (o.first == name) return true;
  return false;
}

// Repeated options are all kept, in the order of the command line. An option that takes no value
// gives an empty string, and an absent one an empty list.
std::vector<std::string> Args::Values(const char *name) const {
  std::vector<std::string> values;
  for (const auto &o : options)
    if (o.first == name) values.push_back(o.second);
  return values;
}

// Parsing starts at argv[0], so argv must begin after the command's name. On false the error has
// already been printed and out may be half filled; the caller only has to return 2.
bool ParseArgs(const char *command, int argc, char **argv, const std::vector<OptionRule> &rules, Args *out) {
  *out = Args{};
  // Help first, so that it is given whatever else is wrong.
  for (int i = 0; i < argc && strcmp(argv[i], "--") != 0; ++i)
    if (IsHelp(argv[i])) {
      // This scan knows no rules, so a help word counts even where it would be another option's
      // value. Operands and options stay empty, so callers must test help first.
      out->help = true;
      return true;
    }
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    const char *arg = argv[i];
    // An empty argument is an operand too: its first character is not '-', so the second is not
    // read.
    if (optionsEnded || arg[0] != '-' || arg[1] == 0) {  // "-" alone is an operand (standard input)
      out->operands.push_back(arg);
      continue;
    }
    if (!strcmp(arg, "--")) {
      optionsEnded = true;
      continue;
    }
    const char *eq = strchr(arg, '=');
    // Only the long form is split at '=': "--port=5" gives the name "--port", while "-p=5" is
    // looked up whole.
    std::string name = eq && arg[1] == '-' ? std::string(arg, eq) : std::string(arg);
    const OptionRule *rule = nullptr;
    // The match is exact, so shortened names are unknown options.
    for (const OptionRule &s : rules)
      if (name == s.name) rule = &s;
    if (!rule) {
      UsageError(command, "unknown option '" + name + "'");
      return false;
    }
    std::string value;
    if (eq && arg[1] == '-') {
      if (!rule->takesValue) {
        UsageError(command, "option " + name + " takes no value");
        return false;
      }
      // The split is at the first '=', so "--a=b=c" has the value "b=c" and "--a=" an empty one.
      value = eq + 1;
    } else if (rule->takesValue) {
      if (i + 1 >= argc) {
        UsageError(command, "option " + name + " needs a value");
        return false;
      }
      // Takes the next argument whatever it looks like, even "--", and steps past it so that it is
      // not parsed again.
      value = argv[++i];
    }
    out->options.emplace_back(name, value);
  }
  return true;
}

// Returns the exit status for a usage error, so that a command can end with return
// UsageError(...). A null command stands for the tool itself.
int UsageError(const char *command, const std::string &what) {
  if (command)
    fprintf(stderr, "kxvisa %s: %s (see 'kxvisa %s --help')\n", command, what.c_str(), command);
  else
    fprintf(stderr, "kxvisa: %s (see 'kxvisa --help')\n", what.c_str());
  return 2;
}

int UnexpectedArgument(const char *command, const std::string &arg) {
  return UsageError(command, "unexpected argument '" + arg + "'");
}

const char *ToolVersion() {
#ifdef KXVISA_TOOL_VERSION
  return KXVISA_TOOL_VERSION;
#else
  return "unknown";
#endif
}

// Links are followed, so a dangling one counts as absent, while a directory counts as present. A
// null path gives false.
bool FileExists(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

// Looks beside the running executable: for /b/kxvisa it tries /b/etc/kxvisa/registry.ini. The
// buffer is also the work space, so its content means something only when the result is true.
bool BuildTreeRegistry(char *path, size_t size) {
  static const char kBeside[] = "etc/kxvisa/registry.ini";
  ssize_t n = readlink("/proc/self/exe", path, size);
  // readlink adds no terminator and cuts a long path without an error, so a full buffer is
  // refused: it may be cut, and it has no room for the zero byte.
  if (n <= 0 || size_t(n) >= size) return false;
  path[n] = '\0';
  char *slash = strrchr(path, '/');
  // sizeof kBeside counts the terminator, which the copy below brings along. For /b/kxvisa this
  // needs 3 + 24 = 27 bytes.
  if (!slash || size_t(slash + 1 - path) + sizeof kBeside > size) return false;
  memcpy(slash + 1, kBeside, sizeof kBeside);
  return FileExists(path);
}

// An empty result means that the library is attached; otherwise it is one full sentence for the
// user.
std::string AttachProblem() {
  ViChar reason[KXVISA_ATTACH_REASON_MAX] = {0};
  ViStatus status = kxvisaGetAttachReason(reason, sizeof reason);
  if (status == VI_SUCCESS) return "";
  // The library's reason says what is wrong and, where it knows, how to fix
  // it; the status goes between the two. A reason without a fix gets the
  // usual one for its status.
  std::string cause = reason[0] ? reason : "no reason given";
  std::string fix;
  static const char kFixMark[] = "; to fix it, ";
  // Splits a reason such as "X; to fix it, do Y" into the cause "X" and the fix "do Y". The mark
  // must match the library's wording exactly, or the usual fix is added after the library's own.
  size_t mark = cause.find(kFixMark);
  if (mark != std::string::npos) {
    // The fix has to be copied out before the cause is cut at the mark.
    fix = cause.substr(mark + strlen(kFixMark));
    cause.resize(mark);
  } else {
    switch (status) {
      case ViStatus(0xBFFF003A): {  // VI_ERROR_INV_SETUP
        char built[4096];
        // The buffer is read only when BuildTreeRegistry gave true, since the condition is
        // evaluated first. Otherwise the default path is named.
        fix = std::string("point KXVISA_REGISTRY at a registry file whose section "
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE] has an InstDir value (") +
              (BuildTreeRegistry(built, sizeof built) ? std::string("this build tree has one in ") + built
                                                      : std::string("the default one is ") + KXVISA_DEFAULT_REGISTRY) +
              "), and check visaconf.ini";
        break;
      }
      case ViStatus(0xBFFF0015):  // VI_ERROR_TMO
        fix = "find the process that holds it ('kxvisa status' lists the processes of the namespace) and end "
              "or resume it, or use another KXVISA_NAMESPACE";
        break;
      case ViStatus(0xBFFF00A8):  // VI_ERROR_NPERMISSION
        fix = "remove the file named if no process uses it ('kxvisa cleanup'), or use a KXVISA_NAMESPACE of your own";
        break;
      case ViStatus(0xBFFF00A1):  // VI_ERROR_FILE_ACCESS
        fix = "make the file named a regular file (not a device, FIFO or directory) of at most 8 MiB that "
              "this user may read, or remove it (without visaconf.ini the defaults apply)";
        break;
      case ViStatus(0xBFFF003C):  // VI_ERROR_ALLOC
        fix = "make SharedMemSize, MaxNumResources and NumSystemSems in visaconf.ini agree with the "
              "processes already running, or raise SharedMemSize";
        break;
      default:
        fix = "check that /dev/shm is writable for you (see KXVISA_GROUP) and that no other user's "
              "objects of this namespace are in the way (see 'kxvisa status --help')";
    }
  }
  // Each fix follows "to fix it, " and is closed by the full stop here, so the texts above start
  // in lower case and end without one.
  return "the services library did not attach to this process: " + cause + " (" + StatusText(status) +
         "); to fix it, " + fix + ".";
}

// Prints the problem itself and only reports false; the exit status is left to the caller.
bool RequireAttach(const char *command) {
  std::string problem = AttachProblem();
  if (problem.empty()) return true;
  fprintf(stderr, "kxvisa %s: %s\n", command, problem.c_str());
  return false;
}

}  // namespace kxtool
