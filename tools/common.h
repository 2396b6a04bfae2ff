// SPDX-License-Identifier: MIT
// Helpers shared by the subcommands of the kxvisa tool: argument checks,
// JSON text, status names, and the one-sentence report of a failed attach.
#ifndef KXVISA_TOOLS_COMMON_H
#define KXVISA_TOOLS_COMMON_H

#include <string>
#include <utility>
#include <vector>

#include "kxvisa/types.h"

namespace kxtool {

// "a\"b" as a JSON string literal.
std::string JsonString(const std::string &s);
// "0xBFFF000F VI_ERROR_RSRC_LOCKED", or just the hexadecimal form.
std::string StatusText(ViStatus status);
bool IsHelp(const char *arg);
bool FileExists(const char *path);
// The registry file of the build tree this executable was built in: a build
// directory holds etc/kxvisa/registry.ini beside the tool, an installed tool
// has none beside it. Fills path (size bytes) and returns true when there is
// one; plain C only, since it also runs before the program's constructors.
bool BuildTreeRegistry(char *path, size_t size);

// ---- Arguments ----------------------------------------------------------
// Every command reads its arguments the same way: options ("--name", or
// "--name VALUE" / "--name=VALUE" for one that takes a value) anywhere
// before "--", which ends them; everything else, and everything after
// "--", is an operand in its order. "-h" or "--help" anywhere before "--"
// asks for the command's help, whatever else is given.
struct OptionRule {
  const char *name;  // "--json"
  bool takesValue;
};

struct Args {
  bool help = false;
  std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for a flag), in order
  std::vector<std::string> operands;
  bool Has(const char *name) const;
  // The values of an option given with one, in order.
  std::vector<std::string> Values(const char *name) const;
};

// False after a usage error (an unknown option, a missing value) on stderr;
// the command then ends with exit status 2.
bool ParseArgs(const char *command, int argc, char **argv, const std::vector<OptionRule> &rules, Args *out);
// Prints "kxvisa COMMAND: WHAT (see 'kxvisa COMMAND --help')" on stderr (a
// null command: the tool itself) and returns 2, the exit status of a usage
// error.
int UsageError(const char *command, const std::string &what);
// The usage error of an operand a command does not take.
int UnexpectedArgument(const char *command, const std::string &arg);

// The tool's version, as "kxvisa --version" prints it.
const char *ToolVersion();

// False, after one sentence on stderr with the reason and the fix, when the
// library did not attach to this process. command names the subcommand.
bool RequireAttach(const char *command);
// The same sentence without the check: empty when attached.
std::string AttachProblem();

// kxvisa --version: the tool's release and that of the services library it
// runs with (they differ when the library installed is not the one the tool
// was built with). Returns the exit status, 0.
int PrintVersion();

// Subcommands: argc/argv without the command word. Each returns the exit
// status.
int CmdConfig(int argc, char **argv);
int CmdStatus(int argc, char **argv);
int CmdCleanup(int argc, char **argv);
int CmdMatch(int argc, char **argv);
int CmdDemo(int argc, char **argv, char **fullArgv);
int CmdDemoPeer(int argc, char **argv);
// list and query: through the VISA core library.
int CmdList(int argc, char **argv);
int CmdQuery(int argc, char **argv);
// config --dump FILE [--json]
int ConfigDump(const char *file, bool json);

}  // namespace kxtool

#endif  // KXVISA_TOOLS_COMMON_H
