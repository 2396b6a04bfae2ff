// kxvisa: the command-line face of the services library.
//
//   kxvisa config [--json]      resolved paths and the effective VISA-CONFIG values
//
// Errors go to stderr with a non-zero exit status; nothing is printed that
// nobody asked for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kxvisa/config.h"
#include "kxvisa/types.h"

namespace {

const char kUsage[] =
    "usage: kxvisa <command> [options]\n"
    "\n"
    "commands:\n"
    "  config    show the configuration paths and the effective VISA-CONFIG values\n"
    "\n"
    "Run 'kxvisa <command> --help' for the options of a command.\n";

const char kConfigUsage[] =
    "usage: kxvisa config [--json]\n"
    "\n"
    "Shows the framework directory and the path of visaconf.ini, where each came\n"
    "from (the registry file or the built-in default), and the effective values of\n"
    "the library's keys in section VISA-CONFIG, with defaults marked.\n"
    "\n"
    "  --json    print one JSON object instead of text\n";

bool FileExists(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

// A tool run from the build tree uses the build tree's registry file unless
// the caller chose one or an installed one exists. The library reads the
// registry when it is loaded, before main, so the tool restarts itself once
// with the setting in place.
void UseBuildTreeRegistry(char **argv) {
#ifdef KXVISA_BUILD_REGISTRY
  if (getenv("KXVISA_REGISTRY") || FileExists(KXVISA_DEFAULT_REGISTRY) || !FileExists(KXVISA_BUILD_REGISTRY))
    return;
  setenv("KXVISA_REGISTRY", KXVISA_BUILD_REGISTRY, 1);
  execv("/proc/self/exe", argv);
  // exec failed: go on without the build tree's file.
#else
  (void)argv;
#endif
}

std::string JsonString(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

struct ConfigKey {
  const char *name;
  long defaultValue;
};

const ConfigKey kConfigKeys[] = {
    {"SharedMemSize", 196608}, {"MaxNumResources", 256}, {"NumSystemSems", 512},
    {"NumProcessSems", 256},   {"MinAsyncCount", 512},
};

int CmdConfig(int argc, char **argv) {
  bool json = false;
  for (int i = 0; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(kConfigUsage, stdout);
      return 0;
    }
    if (!strcmp(argv[i], "--json")) {
      json = true;
      continue;
    }
    fprintf(stderr, "kxvisa config: unknown option '%s'\n%s", argv[i], kConfigUsage);
    return 2;
  }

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

  if (json) {
    printf("{\"registryFile\":%s,\"registryFileExists\":%s,\"frameworkPath\":%s,\"configPath\":%s,"
           "\"pathSource\":%s,\"configFileExists\":%s,\"values\":{",
           JsonString(registryFile).c_str(), FileExists(registryFile.c_str()) ? "true" : "false",
           JsonString(framework).c_str(), JsonString(ini).c_str(), JsonString(builtIn ? "built-in" : "registry").c_str(),
           FileExists(std::string(ini).c_str()) ? "true" : "false");
    for (size_t i = 0; i < values.size(); ++i)
      printf("%s%s:{\"value\":%ld,\"default\":%s}", i ? "," : "", JsonString(values[i].name).c_str(), values[i].value,
             values[i].isDefault ? "true" : "false");
    printf("}}\n");
    return 0;
  }
  std::string nativeIni = ini;
  for (char &c : nativeIni)
    if (c == '\\') c = '/';
  printf("registry file:   %s%s\n", registryFile.c_str(), FileExists(registryFile.c_str()) ? "" : " (missing)");
  printf("framework path:  %s (%s)\n", framework, source.c_str());
  printf("visaconf.ini:    %s\n", ini);
  printf("  on this system %s%s\n", nativeIni.c_str(), FileExists(nativeIni.c_str()) ? "" : " (missing: defaults apply)");
  printf("[VISA-CONFIG]\n");
  for (const Value &v : values) printf("  %-16s %ld%s\n", v.name, v.value, v.isDefault ? "  (default)" : "");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  UseBuildTreeRegistry(argv);
  if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h") || !strcmp(argv[1], "help")) {
    fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  if (cmd == "config") return CmdConfig(argc - 2, argv + 2);
  fprintf(stderr, "kxvisa: unknown command '%s'\n%s", cmd.c_str(), kUsage);
  return 2;
}
