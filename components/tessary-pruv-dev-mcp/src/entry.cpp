#include "tessary_pruv_dev_mcp/entry.hpp"

#include <filesystem>

namespace tessary_pruv_dev_mcp {

std::string program_stem(std::string_view argv0) {
  std::filesystem::path p{std::string(argv0)};
  if (!p.has_filename()) return {};
  std::string stem = p.stem().string();
  for (char& c : stem)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return stem;
}

int main_entry(int, char**) { return 1; }

}  // namespace tessary_pruv_dev_mcp
