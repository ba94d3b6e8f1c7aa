#pragma once
// A scratch directory tree for the helper programs' tests, and a way to run
// an entry function in a child process with its output captured.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace devmcp_test {

class TempTree {
 public:
  TempTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "tp-helpers-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path write(const std::string& rel, const std::string& content) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path mkdir(const std::string& rel) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path root_;
};

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `entry` in a forked child whose standard output and error go to
// files; the child's working directory is `cwd`.
inline Captured run_captured(const std::filesystem::path& cwd, const std::function<int()>& entry) {
  TempTree scratch;
  const auto out_path = scratch.root() / "out";
  const auto err_path = scratch.root() / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr) ||
        ::chdir(cwd.c_str()) != 0) {
      ::_exit(99);
    }
    const int code = entry();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Captured c;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  c.out = slurp(out_path);
  c.err = slurp(err_path);
  return c;
}

}  // namespace devmcp_test
