// Helpers shared by the subcommands of the kxvisa tool: argument checks,
// JSON text, status names, and the one-sentence report of a failed attach.
#ifndef KXVISA_TOOLS_COMMON_H
#define KXVISA_TOOLS_COMMON_H

#include <string>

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

// False, after one sentence on stderr with the reason and the fix, when the
// library did not attach to this process. command names the subcommand.
bool RequireAttach(const char *command);
// The same sentence without the check: empty when attached.
std::string AttachProblem();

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
