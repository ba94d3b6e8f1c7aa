#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/async/offload.hpp"

namespace platform::async {
namespace {

// Left running at exit on purpose: joining it would make the program's exit
// wait for a stuck call (a name lookup that hangs).
asio::thread_pool& pool() {
  static auto* p = new asio::thread_pool(offload_threads());
  return *p;
}

}  // namespace

std::size_t offload_threads() {
  static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
  return n;
}

namespace detail {
void post_blocking(std::move_only_function<void()> job) { asio::post(pool(), std::move(job)); }
}  // namespace detail

}  // namespace platform::async
