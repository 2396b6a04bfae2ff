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
