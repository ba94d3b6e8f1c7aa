#pragma once
// Writing a whole buffer to a descriptor, through short writes and EINTR.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace platform {

// 0 when everything was written, else the errno of the failed write.
inline int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace platform
