// The tool server beside the npm reference filesystem server, in one run:
// process start to the `initialize` answer, a `read_file` round trip, and a
// `true` command through the shell tool. Both servers are started the same
// way (posix_spawn, pipes) and timed from the spawn to the answer line.
// Also the image tool's preparation of a large photograph (decode, Lanczos
// resize, JPEG encode) in process; the image is TP_BENCH_IMAGE, or a
// 4000x3000 JPEG made once with ImageMagick.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/process.hpp"
#include "tessary_pruv_dev_mcp/view_image.hpp"

namespace {
namespace fs = std::filesystem;

// The bench binary sits in build/bench; programs in build/bin; the source
// tree holds tests/node_modules.
fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
fs::path source_dir() { return build_dir().parent_path(); }

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

struct Server {
  std::vector<std::string> argv;  // program and arguments

  static Server ours() { return {{(build_dir() / "bin/tessary-dev-mcp").string()}}; }
  static Server reference(const fs::path& root) {
    return {{"/usr/bin/node",
             (source_dir() / "tests/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").string(),
             root.string()}};
  }
};

class Session {
 public:
  explicit Session(const Server& server, const fs::path& cwd) {
    auto child = platform::process::Child::spawn({.program = server.argv[0],
                                                  .args = {server.argv.begin() + 1, server.argv.end()},
                                                  .cwd = cwd.string(),
                                                  .stderr_mode = platform::process::Stdio::Null});
    if (!child) throw std::runtime_error("spawn failed");
    child_ = std::move(*child);
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
  }
  ~Session() {
    ::close(in_);
    ::close(out_);
  }
  std::string exchange(const std::string& line) {
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("server closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void initialized() {
    const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    (void)!::write(in_, note.data(), note.size());
  }

 private:
  platform::process::Child child_;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

fs::path scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("bench-dev-mcp-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::ofstream(d / "small.txt") << "alpha\nbeta\ngamma\n";
    return fs::canonical(d);
  }();
  return dir;
}

// 0: ours, 1: the reference server, 2: the floor of the machine (a small
// program that echoes the line back, so only process start is measured).
Server pick(const benchmark::State& state) {
  if (state.range(0) == 2) return {{"/usr/bin/head", "-n", "1"}};
  return state.range(0) == 0 ? Server::ours() : Server::reference(scratch());
}
const char* label(const benchmark::State& state) {
  static constexpr const char* kLabels[] = {"tessary-dev-mcp", "server-filesystem", "floor: head -n 1"};
  return kLabels[state.range(0)];
}

void BM_StartToInitialize(benchmark::State& state) {
  const Server server = pick(state);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Session s(server, scratch());
    benchmark::DoNotOptimize(s.exchange(kInitialize));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetLabel(label(state));
}

std::string call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n";
}

void BM_ReadFileRoundTrip(benchmark::State& state) {
  Session s(pick(state), scratch());
  s.exchange(kInitialize);
  s.initialized();
  const std::string request = call(1, "read_file", R"({"path":")" + (scratch() / "small.txt").string() + R"("})");
  for (auto _ : state) benchmark::DoNotOptimize(s.exchange(request));
  state.SetLabel(label(state));
}

void BM_ShellTrue(benchmark::State& state) {
  Session s(Server::ours(), scratch());
  s.exchange(kInitialize);
  s.initialized();
  const std::string request = call(1, "shell", R"({"command":"true"})");
  for (auto _ : state) benchmark::DoNotOptimize(s.exchange(request));
}

BENCHMARK(BM_StartToInitialize)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_ReadFileRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ShellTrue)->Unit(benchmark::kMillisecond)->MinTime(1.0);

std::string photo() {
  const char* given = std::getenv("TP_BENCH_IMAGE");
  std::string path = given ? given : "/tmp/tp-bench-photo-4000x3000.jpg";
  if (!given && !std::ifstream(path)) {
    const std::string cmd = "convert -size 4000x3000 gradient:red-blue -attenuate 0.3 +noise Gaussian -quality 90 " + path;
    if (std::system(cmd.c_str()) != 0) return {};
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_PreparePhoto(benchmark::State& state) {
  static const std::string bytes = photo();
  if (bytes.empty()) {
    state.SkipWithError("no image (set TP_BENCH_IMAGE or install ImageMagick)");
    return;
  }
  for (auto _ : state) {
    auto r = tessary_pruv_dev_mcp::view_image::prepare(bytes, tessary_pruv_dev_mcp::view_image::kDefaultMaxDim);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PreparePhoto)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
