// libcurl's multi interface driven by Asio: libcurl tells which sockets to
// watch and when to wake it (socket and timer callbacks); Asio waits for
// readiness and hands each event back to libcurl. Sockets are opened and
// closed through callbacks too, so Asio never outlives or misses a socket
// libcurl closes. Time limits are ours, not libcurl's, so they follow the
// clock the program gives.
#include "platform/net/http_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <map>
#include <mutex>

#include "curl_api.hpp"
#include "curl_codes.hpp"
#include "http_head.hpp"

namespace platform::net {

namespace asio = boost::asio;
using async::Task;

namespace {

// A reader slower than the network holds the transfer here (libcurl pauses
// it) instead of buffering without bound.
constexpr std::size_t kPauseAt = 256 * 1024;

// The loaded libcurl; only called once an engine has seen it load.
const platform::http::detail::CurlApi& cu() { return *platform::http::detail::curl_api(nullptr); }

// A 304 answer carries no new location, so only the other 3xx codes count as redirects libcurl
// itself follows; for example, 302 is one and 304 is not.
bool is_followed_redirect(int status) { return status >= 300 && status < 400 && status != 304; }

// Human-readable text that begins every error message; kind_name below gives the short snake_case
// identifier of the same kinds instead.
std::string_view describe(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidRequest: return "invalid request";
    case HttpErrorKind::Resolve: return "could not resolve host";
    case HttpErrorKind::Connect: return "connection failed";
    case HttpErrorKind::ConnectTimeout: return "connection timed out";
    case HttpErrorKind::Tls: return "TLS failed";
    case HttpErrorKind::Timeout: return "request timed out";
    case HttpErrorKind::Send: return "connection lost before the response";
    case HttpErrorKind::Receive: return "connection lost while reading the response body";
    case HttpErrorKind::TooLarge: return "response body too large";
    case HttpErrorKind::Redirect: return "redirect failed";
    case HttpErrorKind::Decode: return "could not decode the response body";
    case HttpErrorKind::Cancelled: return "request cancelled";
    case HttpErrorKind::Other: break;
  }
  return "request failed";
}

// The message is the kind's text, then ": " and the detail when one is given. For example, Resolve
// with detail "x" gives "could not resolve host: x". The status stays 0 unless the caller passes
// the answer's status.
HttpError make_error(HttpErrorKind kind, std::string_view detail = {}, int status = 0) {
  HttpError e;
  e.kind = kind;
  e.message = detail.empty() ? std::string(describe(kind)) : fmt::format("{}: {}", describe(kind), detail);
  e.status = status;
  return e;
}

// Accepts only numeric IPv4 or IPv6 text, as inet_pton reads it. The 16-byte buffer holds either
// form. Host names, and any text with brackets or a port, fail.
bool is_ip_literal(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

std::string_view kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidRequest: return "invalid_request";
    case HttpErrorKind::Resolve: return "resolve";
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::ConnectTimeout: return "connect_timeout";
    case HttpErrorKind::Tls: return "tls";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Send: return "send";
    case HttpErrorKind::Receive: return "receive";
    case HttpErrorKind::TooLarge: return "too_large";
    case HttpErrorKind::Redirect: return "redirect";
    case HttpErrorKind::Decode: return "decode";
    case HttpErrorKind::Cancelled: return "cancelled";
    case HttpErrorKind::Other: break;
  }
  return "other";
}

namespace detail {

// One request from its start to its last byte. Lives as long as its
// coroutine or body stream holds it; while in the multi handle libcurl
// points back to it.
struct Transfer {
  // Holding the engine keeps the multi handle, and the sockets it routes, alive as long as any
  // transfer exists.
  std::shared_ptr<Engine> engine;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;
  std::string request_body;
  // libcurl writes its own error text here (CURLOPT_ERRORBUFFER). error_from_result prefers it to
  // the generic text for the result code.
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool follow = false;
  // The body limit, checked against the Content-Length in on_header and against the running count
  // in on_body.
  std::size_t max_body = 0;

  http::detail::ResponseHead head;
  // Set only by the final head: interim 1xx answers and redirects libcurl follows itself never set
  // it.
  bool head_complete = false;
  std::string effective_url;
  std::string remote_address;
  // Set by on_connected. It decides between ConnectTimeout and Timeout, and whether the connect
  // limit still applies.
  bool connected = false;

  std::string buffer;  // body bytes not yet read
  // The total of body bytes accepted so far. It never exceeds max_body, so the subtraction in
  // on_body cannot wrap.
  std::size_t received = 0;
  bool paused = false;
  bool too_large = false;
  std::optional<std::uint64_t> declared_length;  // the Content-Length that made it too large

  bool in_multi = false;
  // Once true, stop() does nothing more. Both collect and stop set it, so whichever ends the
  // transfer first decides the outcome.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpError> failure;  // set by a time limit or a local refusal

  std::mutex mutex;  // only for the async kit's wait; one thread uses a transfer
  async::detail::WaitQueue waiters;
  // One per time limit (connect, total): emitted when the transfer ends.
  // Shared with the waits they stop, which may end after the transfer.
  std::shared_ptr<asio::cancellation_signal> deadline_signals[2] = {
      std::make_shared<asio::cancellation_signal>(), std::make_shared<asio::cancellation_signal>()};

  ~Transfer();
  // Wakes each coroutine waiting in wait(). Every change a waiter's predicate reads (head, buffer,
  // done) is followed by this call.
  void notify() {
    std::lock_guard lock(mutex);
    waiters.notify_all();
  }
  template <class Pred>
  Task<void> wait(Pred ready) {
    co_await async::detail::wait_until(mutex, waiters, ready);
  }
  // Ends the transfer early and removes it from the multi handle. A reason, if given, is kept as
  // the failure; with nullopt, only done is set.
  void stop(std::optional<HttpError> why);
  // Emitting on both signals cancels the pending deadline waits, so their handlers see an
  // exception or an unreached limit and return.
  void end_deadlines() {
    for (auto& s : deadline_signals) s->emit(asio::cancellation_type::all);
  }
  // Turns the finished state into an HttpError, in this order: an earlier failure, then the body
  // limit, then TLS codes, then the other libcurl codes.
  HttpError error_from_result() const;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(async::Executor ex, HttpClientConfig config);
  ~Engine();

  const async::Executor& executor() const { return ex_; }
  async::TimeSource& clock() const { return config_.clock ? *config_.clock : async::system_time(); }
  const HttpClientConfig& config() const { return config_; }
  // Why libcurl could not be loaded, or nullptr when it is there.
  const std::string* load_failure() const { return multi_ == nullptr ? &load_error_ : nullptr; }
  CURLMcode add(Transfer& t) { return cu().multi_add_handle(multi_, t.easy); }
  void remove(Transfer& t) { cu().multi_remove_handle(multi_, t.easy); }

  // libcurl's socket opening and closing, routed through the engine.
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t fd);

 private:
  struct Socket {
    Socket(const async::Executor& ex, curl_socket_t fd, bool owned) : d(ex, fd), fd(fd), owned(owned) {}
    // Closing is ours to do (or libcurl's): Asio only lets go.
    ~Socket() {
      boost::system::error_code ignored;
      d.cancel(ignored);
      (void)d.release();
    }
    asio::posix::stream_descriptor d;
    curl_socket_t fd;
    bool owned;       // opened by us for libcurl: closed by us when it says so
    int want = 0;     // CURL_POLL_IN / CURL_POLL_OUT bits
    unsigned gen = 0; // waits of an older generation are stale
    // True while an async_wait for that direction is pending. arm uses these flags so no second
    // wait is queued for the same direction.
    bool reading = false;
    bool writing = false;
    // Set by forget. Completion handlers that see it return at once, even if the fd number has
    // been reused.
    bool closed = false;
  };
  using SocketPtr = std::shared_ptr<Socket>;

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);

  void watch(curl_socket_t fd, int what);
  void arm(const SocketPtr& s);
  void wait_on(const SocketPtr& s, bool read);
  void arm_timer(long ms);
  void act(curl_socket_t fd, int events);
  void collect();
  void forget(const SocketPtr& s);

  async::Executor ex_;
  HttpClientConfig config_;
  CURLM* multi_ = nullptr;  // nullptr when libcurl could not be loaded
  std::string load_error_;
  asio::steady_timer timer_;
  std::map<curl_socket_t, SocketPtr> sockets_;
};

Engine::Engine(async::Executor ex, HttpClientConfig config)
    : ex_(std::move(ex)), config_(std::move(config)), timer_(ex_) {
  // When libcurl cannot be loaded, multi_ stays nullptr and no callback is installed.
  // load_failure() then reports why, and start() refuses each request.
  if (platform::http::detail::curl_api(&load_error_) == nullptr) return;
  multi_ = cu().multi_init();
  cu().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  // A raw pointer handed to libcurl. It stays valid because the engine outlives every transfer
  // that could trigger a callback.
  cu().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  cu().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  cu().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Engine::~Engine() {
  // Transfers hold the engine, so none is left in the multi handle here.
  // Cleaning up closes pooled connections through on_close.
  if (multi_ != nullptr) cu().multi_cleanup(multi_);
  // Entries still here after cleanup are forgotten, which drops their waits. Only sockets we
  // opened are closed; libcurl's own (owned false) are left to libcurl.
  for (auto& [fd, s] : sockets_) {
    forget(s);
    if (s->owned) ::close(fd);
  }
}

curl_socket_t Engine::open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto* e = static_cast<Engine*>(self);
  // Only ordinary connection sockets are opened here. Any other kind is refused with
  // CURL_SOCKET_BAD.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps the socket from leaking into child processes started later.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // Nothing may throw back into libcurl's C callback. If recording the socket fails, the fd is
  // closed and libcurl sees a failed open.
  try {
    // An fd number may be reused while a stale entry still holds it. Forgetting the old entry
    // makes its pending waits return without acting on the new socket.
    if (auto old = e->sockets_.find(fd); old != e->sockets_.end()) e->forget(old->second);
    e->sockets_[fd] = std::make_shared<Socket>(e->ex_, fd, true);
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Engine::close_socket(void* self, curl_socket_t fd) {
  auto* e = static_cast<Engine*>(self);
  auto it = e->sockets_.find(fd);
  // An fd we never recorded is just closed. The return value is close()'s: 0 on success, as
  // libcurl expects.
  if (it == e->sockets_.end()) return ::close(fd);
  auto s = it->second;
  // Erased and forgotten before close(), so no pending wait can fire for an fd number the system
  // may hand out again.
  e->sockets_.erase(it);
  e->forget(s);
  return ::close(fd);
}

void Engine::forget(const SocketPtr& s) {
  s->closed = true;
  ++s->gen;
  boost::system::error_code ignored;
  s->d.cancel(ignored);
  (void)s->d.release();
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<Engine*>(self)->watch(fd, what);
  return 0;
}

void Engine::watch(curl_socket_t fd, int what) {
  auto it = sockets_.find(fd);
  // CURL_POLL_REMOVE stops watching. A socket we opened stays recorded, because libcurl may keep
  // the connection pooled and watch it again, or close it later through close_socket.
  if (what == CURL_POLL_REMOVE) {
    if (it == sockets_.end()) return;
    if (it->second->owned) {
      // Still open (pooled or about to be closed through on_close).
      auto s = it->second;
      s->want = 0;
      ++s->gen;
      s->reading = s->writing = false;
      boost::system::error_code ignored;
      s->d.cancel(ignored);
    } else {
      auto s = it->second;
      sockets_.erase(it);
      forget(s);
    }
    return;
  }
  SocketPtr s;
  if (it == sockets_.end()) {
    // A socket libcurl opened itself (its resolver's wake-up pipe).
    s = std::make_shared<Socket>(ex_, fd, false);
    sockets_[fd] = s;
  } else {
    s = it->second;
  }
  // A change of interest bumps the generation and cancels both waits, so handlers of the old
  // interest return early. Those handlers skip clearing reading and writing, so the flags are
  // cleared here. arm then starts fresh waits for the new bits.
  if (what != s->want) {
    s->want = what;
    ++s->gen;
    s->reading = s->writing = false;
    boost::system::error_code ignored;
    s->d.cancel(ignored);
  }
  arm(s);
}

void Engine::arm(const SocketPtr& s) {
  if ((s->want & CURL_POLL_IN) && !s->reading) wait_on(s, true);
  if ((s->want & CURL_POLL_OUT) && !s->writing) wait_on(s, false);
}

void Engine::wait_on(const SocketPtr& s, bool read) {
  (read ? s->reading : s->writing) = true;
  // The generation at the time of arming. The handler compares it against the socket's current
  // generation, so a wait cancelled by watch or forget cannot act.
  auto gen = s->gen;
  std::weak_ptr<Engine> weak = weak_from_this();
  s->d.async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                  [weak, s, gen, read](boost::system::error_code ec) {
                    // Stale waits return before touching the flags, because watch already reset
                    // them for the current generation.
                    if (s->closed || gen != s->gen) return;
                    (read ? s->reading : s->writing) = false;
                    if (ec) return;
                    // The weak pointer lets a pending wait finish harmlessly after the engine is
                    // gone.
                    auto self = weak.lock();
                    if (!self) return;
                    self->act(s->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                    // act may have run watch for this fd, which re-arms it under a new generation.
                    // Re-arming only while the generation is unchanged keeps one wait per
                    // direction.
                    if (!s->closed && gen == s->gen) self->arm(s);
                  });
}

int Engine::on_timer(CURLM*, long timeout_ms, void* self) {
  static_cast<Engine*>(self)->arm_timer(timeout_ms);
  return 0;
}

void Engine::arm_timer(long ms) {
  // libcurl passes -1 to drop its timer. Otherwise a new expiry replaces the pending wait, whose
  // handler then sees operation_aborted and returns.
  if (ms < 0) {
    timer_.cancel();
    return;
  }
  // A 0 ms request expires at once and lets libcurl handle its timeouts on the next turn of the
  // executor.
  timer_.expires_after(std::chrono::milliseconds(ms));
  std::weak_ptr<Engine> weak = weak_from_this();
  timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Engine::act(curl_socket_t fd, int events) {
  int running = 0;
  // libcurl performs the work for this fd or timeout, possibly calling on_socket and on_timer
  // again. collect then picks up any transfers that finished.
  cu().multi_socket_action(multi_, fd, events, &running);
  collect();
}

void Engine::collect() {
  int left = 0;
  while (CURLMsg* msg = cu().multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    // CURLINFO_PRIVATE returns the Transfer pointer that start() stored with CURLOPT_PRIVATE.
    cu().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (t == nullptr) continue;
    t->result = msg->data.result;
    t->done = true;
    t->in_multi = false;
    // The handle leaves the multi handle before any waiter wakes. A woken reader may drop the
    // transfer, and its destructor must then find in_multi false.
    cu().multi_remove_handle(multi_, t->easy);
    t->end_deadlines();
    t->notify();
  }
}

Transfer::~Transfer() {
  // A transfer dropped while still running is taken out of the multi handle before its easy handle
  // is freed.
  if (in_multi) engine->remove(*this);
  if (easy != nullptr) cu().easy_cleanup(easy);
  if (header_list != nullptr) cu().slist_free_all(header_list);
  if (connect_to != nullptr) cu().slist_free_all(connect_to);
}

void Transfer::stop(std::optional<HttpError> why) {
  if (done) return;
  if (why) failure = std::move(why);
  done = true;
  if (in_multi) {
    in_multi = false;
    engine->remove(*this);
  }
  end_deadlines();
  notify();
}

HttpError Transfer::error_from_result() const {
  if (failure) return *failure;
  // A status is reported only when a final head arrived; otherwise it is 0.
  const int status = head_complete ? head.status : 0;
  std::string detail = errbuf[0] != 0 ? std::string(errbuf) : std::string(cu().easy_strerror(result));
  // Checked before the result code, because on_header and on_body refuse with 0 bytes, and libcurl
  // then ends the transfer with a write error.
  if (too_large) {
    auto e = make_error(HttpErrorKind::TooLarge, fmt::format("more than {} bytes", max_body), status);
    e.declared_length = declared_length;
    return e;
  }
  if (http::detail::is_tls_code(result)) return make_error(HttpErrorKind::Tls, detail);
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST: return make_error(HttpErrorKind::Resolve, detail);
    case CURLE_COULDNT_CONNECT: return make_error(HttpErrorKind::Connect, detail);
    case CURLE_OPERATION_TIMEDOUT:
      // A libcurl time-out also depends on whether the connection stood: before it, the error is a
      // connect time-out.
      return make_error(connected ? HttpErrorKind::Timeout : HttpErrorKind::ConnectTimeout, detail, status);
    case CURLE_SEND_ERROR: return make_error(HttpErrorKind::Send, detail);
    case CURLE_WRITE_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      // A broken or missing answer counts as Receive once the head arrived, and as Send before
      // that.
      return make_error(head_complete ? HttpErrorKind::Receive : HttpErrorKind::Send, detail, status);
    case CURLE_BAD_CONTENT_ENCODING: return make_error(HttpErrorKind::Decode, detail, status);
    case CURLE_TOO_MANY_REDIRECTS: return make_error(HttpErrorKind::Redirect, detail);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: {
      long redirects = 0;
      cu().easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
      // A malformed URL after at least one redirect came from a Location header, so it is a
      // redirect failure, not the caller's request.
      return make_error(redirects > 0 ? HttpErrorKind::Redirect : HttpErrorKind::InvalidRequest, detail);
    }
    default: return make_error(HttpErrorKind::Other, detail, status);
  }
}

}  // namespace detail

namespace {

using detail::Transfer;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The buffer is checked before this chunk is appended, so it can grow past kPauseAt by at most
  // one chunk. next() resumes the transfer once it takes the buffer.
  if (t->buffer.size() >= kPauseAt) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and hands them again
  }
  // Compares against the room left, so the sum never has to be formed. For example, max_body 10
  // and received 8 leave room for 2 bytes, so a 5-byte chunk sets too_large.
  if (n > t->max_body - t->received) {
    t->too_large = true;
    return 0;  // stops the transfer with a write error
  }
  t->received += n;
  t->buffer.append(data, n);
  t->notify();
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Trailers of a chunked body: the head a reader holds stays as it is.
  if (t->head_complete) return n;  // trailers of a chunked body: the head a reader holds stays as it is
  if (t->head.feed(std::string_view(data, n)) != http::detail::ResponseHead::Line::End) return n;
  // Interim 1xx heads are ignored; the next head follows through the same feed.
  if (t->head.status < 200) return n;
  // libcurl follows this one itself (or fails with too many redirects).
  if (t->follow && is_followed_redirect(t->head.status) && http::find_header(t->head.headers, "location"))
    return n;
  if (auto length = http::find_header(t->head.headers, "content-length")) {
    std::size_t value = 0;
    bool digits = !length->empty();
    for (char c : *length) {
      // The limit check stops before value * 10 + 9 could pass SIZE_MAX. Such a value counts as no
      // usable length, and the byte count in on_body enforces the limit.
      if (c < '0' || c > '9' || value > (SIZE_MAX - 9) / 10) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    // A declared length over the limit refuses the body before any of it arrives. declared_length
    // keeps the value for the error.
    if (digits && value > t->max_body) {
      t->too_large = true;
      t->declared_length = value;
      return 0;
    }
  }
  char* effective = nullptr;
  if (cu().easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
    t->effective_url = effective;
  // The final head is complete: open() can now return a body stream.
  t->head_complete = true;
  t->notify();
  return n;
}

// Called once the connection (TLS included) stands, before the request.
int on_connected(void* user, char* remote_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  if (remote_ip != nullptr) t->remote_address = remote_ip;
  return CURL_PREREQFUNC_OK;
}

// Ends the transfer after `limit` unless it finished (or, for the connect
// limit, connected) first. Either limit reached before the connection stood
// is a connect time-out.
void arm_deadline(const std::shared_ptr<Transfer>& t, std::chrono::milliseconds limit, bool connect_only) {
  std::weak_ptr<Transfer> weak = t;
  auto& clock = t->engine->clock();
  // Slot 0 serves the connect limit, and slot 1 serves the total limit. Capturing the shared
  // signal in the handler keeps it alive until the wait ends.
  auto signal = t->deadline_signals[connect_only ? 0 : 1];
  asio::co_spawn(t->engine->executor(), clock.wait_until(async::deadline_after(clock.now(), limit)),
                 asio::bind_cancellation_slot(
                     signal->slot(), [weak, connect_only, limit, signal](std::exception_ptr e, bool reached) {
                       // The weak pointer keeps the deadline from holding the transfer alive. A
                       // transfer that ended, or that connected in time for the connect limit, is
                       // left alone.
                       if (e || !reached) return;  // the transfer ended first
                       auto t = weak.lock();
                       if (!t || t->done || (connect_only && t->connected)) return;
                       auto kind = t->connected ? HttpErrorKind::Timeout : HttpErrorKind::ConnectTimeout;
                       t->stop(make_error(kind, fmt::format("no answer within {} ms", limit.count()),
                                          t->head_complete ? t->head.status : 0));
                     }));
}

std::expected<std::shared_ptr<Transfer>, HttpError> start(const std::shared_ptr<detail::Engine>& engine,
                                                          HttpRequest& request) {
  auto invalid = [](std::string detail) {
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, detail));
  };
  // Checks come first, in order: request head, fixed address, redirect limit, NUL in the URL, then
  // libcurl loaded. Each one fails before any libcurl handle exists.
  if (auto problem = http::detail::request_head_problem(request.method, request.headers))
    return invalid(std::move(*problem));
  if (request.connect_address) {
    if (!is_ip_literal(*request.connect_address))
      return invalid(fmt::format("not an IP address: {}", *request.connect_address));
    // A fixed address applies to every host, so a redirect could be sent there under another host
    // name. Such requests are refused.
    if (request.follow_redirects) return invalid("a request to a fixed address does not follow redirects");
  }
  if (request.max_redirects < 0) return invalid("negative redirect limit");
  // libcurl reads the URL as a C string: a NUL would send the request to a
  // shorter URL than the one signed and checked.
  if (request.url.find('\0') != std::string::npos) return invalid("URL holds a NUL character");
  if (const std::string* why = engine->load_failure())
    return std::unexpected(make_error(HttpErrorKind::Other, *why));

  auto t = std::make_shared<Transfer>();
  t->engine = engine;
  t->url = std::move(request.url);
  t->request_body = std::move(request.body);
  t->follow = request.follow_redirects;
  t->max_body = request.max_body_bytes;
  t->easy = cu().easy_init();
  // Returning here destroys t. in_multi is still false, so the destructor only frees what was
  // already allocated.
  if (t->easy == nullptr) return invalid("could not create a transfer");
  CURL* h = t->easy;

  for (const auto& [name, value] : request.headers) {
    // A header with an empty value is written "name;", which libcurl sends as that header with an
    // empty value. "name:" would remove the header instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = cu().slist_append(t->header_list, line.c_str());
    if (next == nullptr) return invalid("out of memory");
    t->header_list = next;
  }
  // No 100-continue round trip, and no form content type made up for a body
  // the caller did not type.
  if (curl_slist* next = cu().slist_append(t->header_list, "Expect:")) t->header_list = next;
  if (!http::find_header(request.headers, "content-type"))
    if (curl_slist* next = cu().slist_append(t->header_list, "Content-Type:")) t->header_list = next;

  // collect finds the transfer through this pointer. The callbacks get it through their data
  // options below.
  cu().easy_setopt(h, CURLOPT_PRIVATE, t.get());
  cu().easy_setopt(h, CURLOPT_URL, t->url.c_str());
  cu().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  cu().easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  cu().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  cu().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  cu().easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  cu().easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  // An empty proxy string turns off proxy use, including proxies named in the environment.
  cu().easy_setopt(h, CURLOPT_PROXY, "");
  // An empty string asks for every encoding libcurl supports, and libcurl decodes the body. A bad
  // encoding ends with CURLE_BAD_CONTENT_ENCODING, which maps to Decode.
  cu().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  cu().easy_setopt(h, CURLOPT_USERAGENT, engine->config().user_agent.c_str());
  cu().easy_setopt(h, CURLOPT_HTTPHEADER, t->header_list);
  cu().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  cu().easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  cu().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  cu().easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  cu().easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
  cu().easy_setopt(h, CURLOPT_PREREQDATA, t.get());
  cu().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &detail::Engine::open_socket);
  cu().easy_setopt(h, CURLOPT_OPENSOCKETDATA, engine.get());
  cu().easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &detail::Engine::close_socket);
  cu().easy_setopt(h, CURLOPT_CLOSESOCKETDATA, engine.get());
  if (request.connect_address) {
    // Any host and port of this request goes to the given address; a fresh
    // connection, so none made earlier to another address is reused.
    const std::string& ip = *request.connect_address;
    std::string target = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    std::string rule = "::" + target + ":";
    t->connect_to = cu().slist_append(nullptr, rule.c_str());
    if (t->connect_to == nullptr) return invalid("out of memory");
    cu().easy_setopt(h, CURLOPT_CONNECT_TO, t->connect_to);
    cu().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    cu().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  if (request.method == "HEAD") {
    cu().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && t->request_body.empty()) {
    cu().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") cu().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    cu().easy_setopt(h, CURLOPT_POST, 1L);
    cu().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    // libcurl reads the body from the transfer's own string, so it must stay unchanged while the
    // transfer lives.
    cu().easy_setopt(h, CURLOPT_POSTFIELDS, t->request_body.data());
  }

  if (engine->add(*t) != CURLM_OK) return invalid("could not start the transfer");
  t->in_multi = true;
  // Deadlines are armed only once the transfer is in the multi handle, so a limit that fires can
  // remove it there. The connect limit is always armed; the total limit only when the request sets
  // one.
  arm_deadline(t, request.connect_timeout, true);
  if (request.timeout) arm_deadline(t, *request.timeout, false);
  return t;
}

bool is_cancel(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

HttpBodyStream::HttpBodyStream() = default;
HttpBodyStream::HttpBodyStream(std::shared_ptr<detail::Transfer> t) : transfer_(std::move(t)) {}
HttpBodyStream::HttpBodyStream(HttpBodyStream&&) noexcept = default;
HttpBodyStream& HttpBodyStream::operator=(HttpBodyStream&& other) noexcept {
  if (this != &other) {
    // The stream being replaced ends its own transfer, without an error, before taking over the
    // other stream's.
    if (transfer_) transfer_->stop(std::nullopt);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
HttpBodyStream::~HttpBodyStream() {
  // Dropping the stream ends the transfer. Memory is freed once no coroutine holds the transfer.
  if (transfer_) transfer_->stop(std::nullopt);
}

namespace {
const Headers kNoHeaders;
const std::string kNoText;
}  // namespace

// An empty stream reports status 0 and shared empty values, so the returned references stay valid.
int HttpBodyStream::status() const { return transfer_ ? transfer_->head.status : 0; }
const Headers& HttpBodyStream::headers() const { return transfer_ ? transfer_->head.headers : kNoHeaders; }
const std::string& HttpBodyStream::url() const { return transfer_ ? transfer_->effective_url : kNoText; }
const std::string& HttpBodyStream::remote_address() const {
  return transfer_ ? transfer_->remote_address : kNoText;
}

Task<std::expected<std::optional<std::string>, HttpError>> HttpBodyStream::next() {
  // The local copy keeps the transfer alive while this coroutine is suspended, even if the stream
  // is dropped meanwhile.
  auto t = transfer_;
  if (!t) co_return std::optional<std::string>();
  try {
    co_await t->wait([&] { return !t->buffer.empty() || t->done; });
  } catch (const boost::system::system_error& e) {
    if (!is_cancel(e)) throw;
    // A cancelled wait ends the transfer with a Cancelled failure, so a later call returns the
    // same error.
    t->stop(make_error(HttpErrorKind::Cancelled));
    co_return std::unexpected(*t->failure);
  }
  if (!t->buffer.empty()) {
    std::string piece;
    // Hands over everything buffered in one piece. Bytes received before a failure are delivered
    // first; the error comes on the next call.
    piece.swap(t->buffer);
    if (t->paused && !t->done) {
      t->paused = false;
      // The buffer is now empty, so a paused transfer can deliver the bytes libcurl held back.
      cu().easy_pause(t->easy, CURLPAUSE_CONT);
    }
    co_return std::optional<std::string>(std::move(piece));
  }
  if (t->failure || t->result != CURLE_OK) co_return std::unexpected(t->error_from_result());
  // An empty optional marks the end of the body; a default-constructed stream reports it at once.
  co_return std::optional<std::string>();
}

HttpClient::HttpClient(async::Executor executor) : HttpClient(std::move(executor), HttpClientConfig{}) {}
HttpClient::HttpClient(async::Executor executor, HttpClientConfig config)
    : engine_(std::make_shared<detail::Engine>(std::move(executor), std::move(config))) {}
HttpClient::~HttpClient() = default;
// Copies share one engine, and so share its multi handle and pooled connections.
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;

Task<std::expected<HttpBodyStream, HttpError>> HttpClient::open(HttpRequest request) {
  auto started = start(engine_, request);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto t = std::move(*started);
  try {
    co_await t->wait([&] { return t->head_complete || t->done; });
  } catch (const boost::system::system_error& e) {
    if (!is_cancel(e)) throw;
    t->stop(make_error(HttpErrorKind::Cancelled));
    co_return std::unexpected(*t->failure);
  }
  // A failure after the head is the body stream's to report.
  if (!t->head_complete) co_return std::unexpected(t->error_from_result());
  co_return HttpBodyStream(std::move(t));
}

Task<std::expected<HttpResponse, HttpError>> HttpClient::fetch(HttpRequest request) {
  auto stream = co_await open(std::move(request));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  HttpResponse response;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    // No limit is added here: max_body_bytes already bounds what the transfer accepts.
    response.body += **piece;
  }
  response.status = stream->status();
  // Read after the body: trailers never change the head, so these values are the final head's.
  response.headers = stream->headers();
  response.url = stream->url();
  response.remote_address = stream->remote_address();
  co_return response;
}

}  // namespace platform::net
