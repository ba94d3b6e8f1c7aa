/*
 * Reads and writes newline-delimited text over raw file descriptors through asio stream
 * descriptors. LineReader reads chunks of 64 KiB into a buffer bounded by max_line. next takes a
 * complete line when one is ready and otherwise reads more. LineWriter appends the newline and
 * writes the whole line. An aborted operation becomes an exception through throw_aborted, while
 * other errors are stored in the buffer or returned.
 */
#include "platform/async/ndjson.hpp"

#include <boost/asio/write.hpp>

namespace platform::async {

LineReader::LineReader(const Executor& ex, int fd, std::size_t max_line)
    : stream_(ex, fd), buffer_(max_line), chunk_(64 * 1024) {}

Task<void> LineReader::fill() {
  while (!buffer_.ready()) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk_),
                                                    asio::as_tuple(asio::use_awaitable));
    // Bytes are appended before the error is looked at, so data that arrives together with eof or
    // a failure is kept.
    if (n > 0) buffer_.append(std::string_view(chunk_.data(), n));
    if (!ec) continue;
    if (ec == asio::error::eof) {
      buffer_.mark_eof();
    } else if (ec == asio::error::operation_aborted) {
      // Cancellation is raised as an exception rather than recorded in the buffer.
      detail::throw_aborted();
    } else {
      buffer_.set_error(ec);
    }
  }
}

Task<LineReader::Line> LineReader::next() {
  for (;;) {
    if (auto line = buffer_.take()) co_return std::move(*line);
    co_await fill();
  }
}

void LineReader::close() {
  boost::system::error_code ignored;
  stream_.close(ignored);
}

LineWriter::LineWriter(const Executor& ex, int fd) : stream_(ex, fd) {}

// The text is taken by value so the newline can be appended and the storage stays alive across the
// asynchronous write.
Task<std::error_code> LineWriter::write_line(std::string text) {
  text.push_back('\n');
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) detail::throw_aborted();
  co_return std::error_code(ec);
}

void LineWriter::close() {
  boost::system::error_code ignored;
  stream_.close(ignored);
}

}  // namespace platform::async
