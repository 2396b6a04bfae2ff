// SPDX-License-Identifier: MIT
// Shared helpers of the configuration tests: a private temporary directory
// with files written byte for byte, and explicit last-write times.
#ifndef KXVISA_TESTS_CONFIG_FIXTURE_H
#define KXVISA_TESTS_CONFIG_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kxvisa::test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kxvisa-config-XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (d) path_ = d;
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

  // Writes the bytes (NULs included) and returns the file's path.
  std::string Write(const std::string &name, const std::string &bytes) const {
    std::string p = File(name);
    FILE *f = fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr) << p;
    if (!f) return p;
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    return p;
  }

 private:
  std::string path_;
};

// Sets the last-write time exactly (seconds and nanoseconds since 1970).
inline void SetWriteTime(const std::string &path, long long sec, long nsec) {
  timespec times[2] = {{time_t(sec), nsec}, {time_t(sec), nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace kxvisa::test

#endif  // KXVISA_TESTS_CONFIG_FIXTURE_H
