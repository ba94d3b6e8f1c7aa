#pragma once
#include <iosfwd>

namespace tessary_pruv_cli {

// The standard streams a command reads and writes; in-process callers and
// tests pass their own.
struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

}  // namespace tessary_pruv_cli
