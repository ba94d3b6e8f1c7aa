#pragma once
// What both HTTP clients do alike before and after libcurl: checking the
// request line and fields before anything is sent, and reading the response
// head line by line from libcurl's header callback.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_headers.hpp"

namespace platform::http::detail {

// Why the method or a header field cannot be sent (a name that is not a
// token, a value holding CR, LF or NUL), or nothing when all are usable.
std::optional<std::string> request_head_problem(std::string_view method, const Headers& headers);

// The header lines of the response being received. Following a redirect or
// a 1xx answer starts a new head.
struct ResponseHead {
  enum class Line { Status, Field, End, Other };

  int status = 0;
  Headers headers;

  // Takes one raw header line (with or without its CR LF).
  Line feed(std::string_view line);
};

}  // namespace platform::http::detail
