// placeholder replaced below
#include "common.h"
namespace kxtool {
int CmdDemo(int, char **, char **) { return 1; }
int CmdDemoPeer(int, char **) { return 1; }
}
