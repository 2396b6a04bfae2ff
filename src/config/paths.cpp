// SPDX-License-Identifier: MIT
// Location of the configuration: the framework directory from the registry
// value "InstDir" and "visaconf.ini" below it. Both texts are computed once
// per process and never change afterwards; a change of the registry value
// takes effect in processes that load the library later.
//
// The paths keep the system's own text with backslashes; the file services
// read them as '/'. Attach computes them before other threads can call in;
// the mutex only makes concurrent first calls from other users safe.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "kxvisa/config.h"
#include "section/state.h"
#include "platform/os.h"

namespace {

// The registry read offers room for 127 characters and a terminator; a
// longer value is cut to that, so the framework path always fits.
constexpr size_t kMaxInstDir = 127;

std::mutex g_pathMutex;
std::atomic<bool> g_frameworkReady{false};
std::atomic<bool> g_configReady{false};
char g_frameworkPath[256];  // written once under g_pathMutex
char g_configPath[260];     // written once under g_pathMutex

void FillFrameworkPath() {
  std::string dir;
  if (!kxvisa::os::RegistryQuery(kxvisa::lib::RegistryKey(), "InstDir", &dir)) dir = "\\VXIpnp";
  if (dir.size() > kMaxInstDir) dir.resize(kMaxInstDir);
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  dir += "\\WinCE";
  memcpy(g_frameworkPath, dir.c_str(), dir.size() + 1);
  g_frameworkReady.store(true, std::memory_order_release);
}

}  // namespace

extern "C" {

KXVISA_EXPORT ViStatus visaFrameworkPath(ViChar *path) {
  if (!path) return VI_ERROR_USER_BUF;
  if (!g_frameworkReady.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(g_pathMutex);
    if (!g_frameworkReady.load(std::memory_order_relaxed)) FillFrameworkPath();
  }
  strcpy(path, g_frameworkPath);
  return VI_SUCCESS;
}

KXVISA_EXPORT ViStatus visaConfigIniPath(ViChar *path) {
  if (!path) return VI_ERROR_USER_BUF;
  if (!g_configReady.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(g_pathMutex);
    if (!g_configReady.load(std::memory_order_relaxed)) {
      if (!g_frameworkReady.load(std::memory_order_relaxed)) FillFrameworkPath();
      std::string full = std::string(g_frameworkPath) + "\\KXvisa\\visaconf.ini";
      memcpy(g_configPath, full.c_str(), full.size() + 1);
      g_configReady.store(true, std::memory_order_release);
    }
  }
  strcpy(path, g_configPath);
  return VI_SUCCESS;
}

}  // extern "C"
