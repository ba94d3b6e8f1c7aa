/*
 * Starts a built program with posix_spawn, with its standard input, output and error (and
 * optionally descriptor 3) tied to files in a scratch folder, then waits for it and reads those
 * files back. A ProgramRun describes one call and run_program turns it into a ProgramResult, using
 * read_file and write_file to move the bytes. Each call gets file names from the process id and a
 * per-process counter, so repeated runs in one scratch folder do not overwrite each other's files.
 */
#pragma once
// Runs a built program with a chosen environment, standard input from a
// file and extra descriptors, and collects what it wrote.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cerrno>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/paths.hpp"

namespace testsupport {

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
  std::string status_fd;  // what was written to descriptor 3 when requested
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The child gets only the variables in env, because envp is built from this map alone. An empty
// cwd leaves the child in the caller's directory.
struct ProgramRun {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::map<std::string, std::string> env;
  std::string stdin_data;
  std::optional<std::filesystem::path> stdin_file;  // instead of stdin_data
  bool open_fd3 = false;          // descriptor 3 writable, captured into status_fd
  bool fd3_read_only = false;     // descriptor 3 open but not writable
  std::filesystem::path cwd;
};

inline ProgramResult run_program(const ProgramRun& run, const std::filesystem::path& scratch) {
  static int counter = 0;
  // For example, "4242-3" for the third run in process 4242, which keeps the files of separate
  // runs and processes apart.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  auto in_path = run.stdin_file.value_or(scratch / ("in-" + tag));
  if (!run.stdin_file) write_file(in_path, run.stdin_data);
  auto out_path = scratch / ("out-" + tag);
  auto err_path = scratch / ("err-" + tag);
  auto fd3_path = scratch / ("fd3-" + tag);
  // The file is created here because neither open of descriptor 3 below passes O_CREAT.
  if (run.open_fd3 || run.fd3_read_only) write_file(fd3_path, "");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added, so this change of directory comes first and the
  // relative paths opened below resolve against run.cwd.
  if (!run.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, run.cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (run.open_fd3) {
    posix_spawn_file_actions_addopen(&fa, 3, fd3_path.c_str(), O_WRONLY | O_TRUNC, 0);
  } else if (run.fd3_read_only) {
    posix_spawn_file_actions_addopen(&fa, 3, fd3_path.c_str(), O_RDONLY, 0);
  }
  std::vector<std::string> argv_s{run.program.string()};
  argv_s.insert(argv_s.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (auto& [k, v] : run.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ProgramResult result;
  // posix_spawn does not search PATH, so run.program must be a path to the file.
  const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // If the spawn fails, status stays -1 and out and err stay empty.
  if (spawned != 0) return result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as the shell does: SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  if (run.open_fd3) result.status_fd = read_file(fd3_path);
  return result;
}

// The lines of a text (without their line feeds).
inline std::vector<std::string> lines_of(const std::string& text) {
  // getline drops the line feeds and adds no empty entry after a final one: "a\nb\n" gives {"a",
  // "b"}, and "" gives {}.
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

}  // namespace testsupport
