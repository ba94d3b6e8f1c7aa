#pragma once
// Line-oriented reading and writing over a pipe, for newline-delimited JSON
// peers such as a child process speaking JSON-RPC on its standard streams.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/core.hpp"
#include "platform/jsonrpc.hpp"

namespace platform::async {

class LineReader {
 public:
  using Line = std::expected<std::string, jsonrpc::LineError>;

  // Takes ownership of `fd`.
  LineReader(const Executor& ex, int fd, std::size_t max_line = jsonrpc::kDefaultMaxLine);

  // Reads until try_next() has something to report. Input only ever goes into
  // the reader's own buffer, so abandoning fill() (a lost race, a time-out)
  // loses nothing.
  Task<void> fill();
  // The next line or error when one is ready; never waits.
  std::optional<Line> try_next() { return buffer_.take(); }
  // fill() then try_next().
  Task<Line> next();

  void close();

 private:
  asio::posix::stream_descriptor stream_;
  jsonrpc::LineBuffer buffer_;
  std::vector<char> chunk_;
};

class LineWriter {
 public:
  // Takes ownership of `fd`.
  LineWriter(const Executor& ex, int fd);

  // Writes `text` followed by one line feed. An error (a closed peer included:
  // the broken-pipe signal must be ignored process-wide) comes back as a code.
  Task<std::error_code> write_line(std::string text);

  void close();
  bool is_open() const { return stream_.is_open(); }

 private:
  asio::posix::stream_descriptor stream_;
};

}  // namespace platform::async
