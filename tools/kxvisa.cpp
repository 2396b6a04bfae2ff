// SPDX-License-Identifier: MIT
// kxvisa: the command-line face of the services library.
//
//   kxvisa status [--json]          the shared state of the current namespace
//   kxvisa cleanup                  removes the namespace's objects that nobody uses
//   kxvisa config [--json]          resolved paths and the effective VISA-CONFIG values
//   kxvisa config --dump FILE       an INI file as the library reads it
//   kxvisa match EXPR [NAME...]     which resource names an expression finds
//   kxvisa demo                     a narrated run of locks and I/O in two processes
//   kxvisa list [EXPR]              what a resource search finds, and where from
//   kxvisa query RSRC COMMAND       one command and its reply
//   kxvisa --version                the version
//
// This file holds main, the re-execution with the build tree's registry
// file, and the config command; the other commands have a file each.
// Errors go to stderr with a non-zero exit status; nothing is printed that
// nobody asked for.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "kxvisa/config.h"
#include "kxvisa/types.h"

namespace kxtool {
namespace {

const char kUsage[] =
    "usage: kxvisa <command> [options] [arguments]\n"
    "       kxvisa --version\n"
    "\n"
    "commands:\n"
    "  status    show the shared state of this namespace: blocks, resources, locks, semaphores\n"
    "  cleanup   remove the namespace's named objects that no living process uses\n"
    "  config    show the configuration paths and the effective VISA-CONFIG values,\n"
    "            or (--dump FILE) an INI file as the library reads it\n"
    "  match     show which resource names an expression finds\n"
    "  demo      run a narrated check of locks, recovery and asynchronous I/O in two processes\n"
    "  list      show what a resource search finds: interface, class, alias, where from\n"
    "  query     open a resource, write a command, print the reply\n"
    "\n"
    "Run 'kxvisa <command> --help' for the options of a command, 'kxvisa --version'\n"
    "for the version. Options may come anywhere among a command's arguments;\n"
    "'--' ends them (for names that begin with '-'). Output that cannot be written\n"
    "(a full disk, a closed pipe) fails any command with a message: exit status 1,\n"
    "or 2 for match and list.\n";

const char kConfigUsage[] =
    "usage: kxvisa config [--json]\n"
    "       kxvisa config --dump FILE [--json]\n"
    "\n"
    "Shows the framework directory and the path of visaconf.ini, where each came\n"
    "from (the registry file or the built-in default), and the effective values of\n"
    "the library's keys in section VISA-CONFIG, with defaults marked.\n"
    "\n"
    "  --dump FILE  show FILE's sections and keys as the library reads them (quotes\n"
    "               removed, continuation lines joined) and the lines it skips\n"
    "  --json       print one JSON object instead of text\n"
    "\n"
    "Exit status: 0 on success, 1 when the library did not attach or FILE cannot be\n"
    "read, 2 for a usage error.\n";

// The library reads its settings when it is loaded, before main, so the
// tool chooses its own in a function of the executable's pre-initialisation
// array, which runs before the constructors of the libraries it loads, and
// starts itself again with them (the C library would reset an environment
// changed this early):
// - run from a build tree (see BuildTreeRegistry), it uses the build tree's
//   registry file unless the caller chose one or an installed one exists; an
//   installed tool knows no build tree, so nothing of it is compiled in;
// - "status" must not wait long for a namespace that a hung process holds,
//   so its attach gives up after 2 s unless the caller chose a time-out.
const char *EnvValue(char **envp, const char *name) {
  size_t n = strlen(name);
  for (char **e = envp; e && *e; ++e)
    if (!strncmp(*e, name, n) && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

// Standard streams the caller closed are opened on /dev/null, read-only,
// before the libraries load: otherwise the first file the library opens
// (a shared segment) would take descriptor 1 and receive the output, and
// a write to a closed stream would go unnoticed. Writes to the stand-in
// fail (EBADF), so the tool still reports output it could not write.
void KeepStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void PrepareSettings(int argc, char **argv, char **envp) {
  KeepStandardStreams();
  static char registry[4096];
  static char timeout[] = "KXVISA_ATTACH_TIMEOUT=2000";
  char *added[2];
  int adding = 0;
  static const char kName[] = "KXVISA_REGISTRY=";
  if (!EnvValue(envp, "KXVISA_REGISTRY") && !FileExists(KXVISA_DEFAULT_REGISTRY) &&
      BuildTreeRegistry(registry + sizeof kName - 1, sizeof registry - sizeof kName + 1)) {
    memcpy(registry, kName, sizeof kName - 1);
    added[adding++] = registry;
  }
  if (argc >= 2 && argv && argv[1] && !strcmp(argv[1], "status") && !EnvValue(envp, "KXVISA_ATTACH_TIMEOUT"))
    added[adding++] = timeout;
  if (!adding) return;
  static char *env[4096];
  size_t n = 0;
  for (char **e = envp; e && *e; ++e) {
    if (n + 3 >= sizeof env / sizeof env[0]) return;  // an environment this large keeps its settings
    env[n++] = *e;
  }
  for (int i = 0; i < adding; ++i) env[n++] = added[i];
  env[n] = nullptr;
  execve("/proc/self/exe", argv, env);
  // exec failed (as under a user-mode emulator): go on with the settings
  // the caller gave.
}

__attribute__((section(".preinit_array"), used)) void (*const g_prepareSettings)(int, char **, char **) =
    PrepareSettings;

struct ConfigKey {
  const char *name;
  long defaultValue;
};

const ConfigKey kConfigKeys[] = {
    {"SharedMemSize", 196608}, {"MaxNumResources", 256}, {"NumSystemSems", 512},
    {"NumProcessSems", 256},   {"MinAsyncCount", 512},
};

}  // namespace

int CmdConfig(int argc, char **argv) {
  Args args;
  if (!ParseArgs("config", argc, argv, {{"--json", false}, {"--dump", true}}, &args)) return 2;
  if (args.help) {
    fputs(kConfigUsage, stdout);
    return 0;
  }
  if (!args.operands.empty()) return UnexpectedArgument("config", args.operands[0]);
  const bool json = args.Has("--json");
  std::vector<std::string> dumps = args.Values("--dump");
  if (dumps.size() > 1) return UsageError("config", "--dump takes one file");
  if (!dumps.empty()) return ConfigDump(dumps[0].c_str(), json);
  // The paths and values below come from the same reads as the library's
  // own, so they are shown even when the attach failed; the failure is then
  // reported as well and the exit status says so.
  std::string problem = AttachProblem();

  char framework[512] = {0}, ini[512] = {0};
  visaFrameworkPath(framework);
  visaConfigIniPath(ini);
  const char *registry = getenv("KXVISA_REGISTRY");
  std::string registryFile = registry ? registry : KXVISA_DEFAULT_REGISTRY;
  bool builtIn = strcmp(framework, "\\VXIpnp\\WinCE") == 0;
  std::string source = builtIn ? "built-in" : "registry file " + registryFile;

  struct Value {
    const char *name;
    long value;
    bool isDefault;
  };
  std::vector<Value> values;
  for (const ConfigKey &k : kConfigKeys) {
    // A default that no file can hold tells a missing key from a present one.
    char text[4096] = {0};
    visaGetIniString(ini, "VISA-CONFIG", k.name, "\x01", text);
    ViInt32 v = 0;
    visaGetIniLong(ini, "VISA-CONFIG", k.name, ViInt32(k.defaultValue), &v);
    values.push_back({k.name, long(v), strcmp(text, "\x01") == 0});
  }

  std::string nativeIni = ini;
  for (char &c : nativeIni)
    if (c == '\\') c = '/';
  if (json) {
    printf("{\"registryFile\":%s,\"registryFileExists\":%s,\"frameworkPath\":%s,\"configPath\":%s,"
           "\"pathSource\":%s,\"configFileExists\":%s,\"values\":{",
           JsonString(registryFile).c_str(), FileExists(registryFile.c_str()) ? "true" : "false",
           JsonString(framework).c_str(), JsonString(ini).c_str(), JsonString(builtIn ? "built-in" : "registry").c_str(),
           FileExists(nativeIni.c_str()) ? "true" : "false");
    for (size_t i = 0; i < values.size(); ++i)
      printf("%s%s:{\"value\":%ld,\"default\":%s}", i ? "," : "", JsonString(values[i].name).c_str(), values[i].value,
             values[i].isDefault ? "true" : "false");
    printf("},\"attached\":%s,\"attachProblem\":%s}\n", problem.empty() ? "true" : "false",
           JsonString(problem).c_str());
    if (!problem.empty()) fprintf(stderr, "kxvisa config: %s\n", problem.c_str());
    return problem.empty() ? 0 : 1;
  }
  printf("registry file:   %s%s\n", registryFile.c_str(), FileExists(registryFile.c_str()) ? "" : " (missing)");
  printf("framework path:  %s (%s)\n", framework, source.c_str());
  printf("visaconf.ini:    %s\n", ini);
  printf("  on this system %s%s\n", nativeIni.c_str(), FileExists(nativeIni.c_str()) ? "" : " (missing: defaults apply)");
  printf("[VISA-CONFIG]\n");
  for (const Value &v : values) printf("  %-16s %ld%s\n", v.name, v.value, v.isDefault ? "  (default)" : "");
  if (!problem.empty()) fprintf(stderr, "kxvisa config: %s\n", problem.c_str());
  return problem.empty() ? 0 : 1;
}

}  // namespace kxtool

namespace kxtool {
namespace {

int RunCommand(int argc, char **argv) {
  if (argc < 2) return UsageError(nullptr, "no command given");
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "--version") return PrintVersion();
  if (cmd == "config") return CmdConfig(argc - 2, argv + 2);
  if (cmd == "status") return CmdStatus(argc - 2, argv + 2);
  if (cmd == "cleanup") return CmdCleanup(argc - 2, argv + 2);
  if (cmd == "match") return CmdMatch(argc - 2, argv + 2);
  if (cmd == "demo") return CmdDemo(argc - 2, argv + 2, argv);
  if (cmd == "list") return CmdList(argc - 2, argv + 2);
  if (cmd == "query") return CmdQuery(argc - 2, argv + 2);
  // The second process of the demo; not listed in the usage.
  if (cmd == "demo-peer") return CmdDemoPeer(argc - 2, argv + 2);
  if (cmd[0] == '-') return UsageError(nullptr, "unknown option '" + cmd + "'");
  return UsageError(nullptr, "unknown command '" + cmd + "'");
}

// Output that did not reach its reader (a full disk, a closed pipe whose
// SIGPIPE is ignored, a closed descriptor) fails the command, with a line
// on stderr: a cut-off listing must not look like a whole one. The exit
// status is the command's failure status: 1, or 2 for match and list,
// whose 1 means that nothing was found.
int FinishOutput(int status, const char *command) {
  bool failed = ferror(stdout) != 0;
  int error = 0;
  if (fflush(stdout) != 0) {
    failed = true;
    error = errno;
  }
  if (!failed) return status;
  std::string where = command && command[0] != '-' ? std::string("kxvisa ") + command : "kxvisa";
  if (error)
    fprintf(stderr, "%s: cannot write the output: %s\n", where.c_str(), strerror(error));
  else
    fprintf(stderr, "%s: cannot write the output\n", where.c_str());
  if (status != 0) return status;
  return command && (!strcmp(command, "match") || !strcmp(command, "list")) ? 2 : 1;
}

}  // namespace
}  // namespace kxtool

int main(int argc, char **argv) {
  using namespace kxtool;
  int status = RunCommand(argc, argv);
  return FinishOutput(status, argc >= 2 ? argv[1] : nullptr);
}
