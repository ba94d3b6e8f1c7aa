#pragma once
#include <filesystem>
#include <string>

namespace testsupport {

inline std::filesystem::path source_dir() { return TP_SOURCE_DIR; }
inline std::filesystem::path bin_dir() { return TP_BIN_DIR; }
inline std::filesystem::path node_modules() { return TP_NODE_MODULES; }

// A fresh private directory under the system temporary folder, removed when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a command through /bin/sh, returns its exit status and captured
// standard output (standard error passes through).
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult run_command(const std::string& command);

}  // namespace testsupport
