#pragma once
// A private directory in the system temporary folder, created exclusively
// under a random name (mode 0700) and removed with its contents when the
// owner releases it.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/environment.hpp"

namespace tessary_pruv_dev_mcp {

class TempDir {
 public:
  // `prefix` followed by six random letters and digits, in `env`'s TMPDIR
  // (else /tmp).
  static std::expected<TempDir, std::error_code> create(std::string_view prefix, const platform::Environment& env);

  TempDir() = default;
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes the directory now; later calls do nothing.
  void remove();

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace tessary_pruv_dev_mcp
