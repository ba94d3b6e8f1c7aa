#include "tessary_pruv_dev_mcp/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>  // mkdtemp
#include <string>

namespace tessary_pruv_dev_mcp {

std::expected<TempDir, std::error_code> TempDir::create(std::string_view prefix, const platform::Environment& env) {
  std::string base = "/tmp";
  if (auto t = env.get("TMPDIR"); t && !t->empty()) base = std::move(*t);
  // mkdtemp fills the six X with letters and digits, retries a name that
  // exists, and creates the directory 0700.
  std::string templ = base + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  return TempDir(std::filesystem::path(templ));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace tessary_pruv_dev_mcp
