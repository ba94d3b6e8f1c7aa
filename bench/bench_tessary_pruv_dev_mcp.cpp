// The image tool's preparation of a large photograph: decode, Lanczos resize
// to the default longest edge and JPEG encode, all in process. The image is
// TP_BENCH_IMAGE, or a 4000x3000 JPEG made once with ImageMagick.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tessary_pruv_dev_mcp/view_image.hpp"

namespace {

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
