#pragma once
// Small helpers for building persona packs on disk in tests.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "testsupport/paths.hpp"

namespace persona_test {

inline std::filesystem::path fixture(std::string_view name) {
  return testsupport::source_dir() / "components/tessary-pruv-persona/tests/data/packs" / name;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A persona text with the three required keys and an optional extra block.
inline std::string persona_md(std::string_view name, std::string_view extra = "",
                              std::string_view body = "Body\n") {
  return "---\nname: " + std::string(name) + "\ndisplay_name: D\ndescription: Desc\n" +
         std::string(extra) + "---\n" + std::string(body);
}

// A pack in a fresh temporary directory: `root()/pack` holds the pack, so
// files placed beside it in `root()` are outside it.
class TempPack {
 public:
  explicit TempPack(std::string_view manifest =
                        R"({"id":"p","name":"P","version":"1","personas":["a.md"]})") {
    std::filesystem::create_directories(dir());
    if (!manifest.empty()) file(".plugin/plugin.json", manifest);
  }
  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path dir() const { return temp_.path() / "pack"; }
  std::filesystem::path canonical_dir() const { return std::filesystem::canonical(dir()); }
  std::filesystem::path file(std::string_view relative, std::string_view content) const {
    auto path = dir() / relative;
    write_file(path, content);
    return path;
  }
  void link(std::string_view relative, const std::filesystem::path& target) const {
    auto path = dir() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
  }

 private:
  testsupport::TempDir temp_;
};

}  // namespace persona_test
