/*
 * Runs a JSON-RPC 2.0 connection over a read descriptor and a write descriptor. Peer is a handle
 * on a shared State, which the two loops started by start() also hold. read_loop parses each line
 * and either completes one of our pending requests or runs a registered handler. write_loop drains
 * the outbox, writing what fits at once and waiting for room only for the rest. Our requests wait
 * in `pending` until answered or failed; incoming requests stay in `running` until their handler's
 * reply is queued.
 */
#include "platform/jsonrpc_peer.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/ndjson.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/watch.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace platform::jsonrpc {

namespace asio = boost::asio;
namespace pa = platform::async;

// ---------------------------------------------------------------------------
// Errors and replies.

std::int64_t CallError::code() const {
  // Only remote errors carry a code. Anything else, or a code that is not an integer fitting in
  // int64, yields kInternalError; for example, 2^63 is stored unsigned and is too large.
  if (kind != Kind::Remote || !error.is_object()) return kInternalError;
  auto c = error.find("code");
  if (c == error.end()) return kInternalError;
  // nlohmann counts unsigned numbers as integers too, so those are excluded here and range-checked
  // below.
  if (c->is_number_integer() && !c->is_number_unsigned()) return c->get<std::int64_t>();
  if (c->is_number_unsigned() &&
      c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(c->get<std::uint64_t>());
  return kInternalError;
}

std::string CallError::text() const {
  // For remote errors, the message member is used when it is a string; otherwise the whole error
  // value is dumped.
  if (kind != Kind::Remote) return message;
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) return m->get<std::string>();
  }
  return platform::dump(error);
}

Reply Reply::result(json value) { return Reply(Kind::Result, std::move(value)); }

Reply Reply::error(std::int64_t code, std::string message, std::optional<json> data) {
  json e = json::object();
  e["code"] = code;
  e["message"] = std::move(message);
  if (data) e["data"] = std::move(*data);
  return Reply(Kind::Error, std::move(e));
}

Reply Reply::error_object(json error) { return Reply(Kind::Error, std::move(error)); }

Reply Reply::none() { return Reply(Kind::None, nullptr); }

namespace {

// Messages we build are written member by member in name order, the same
// text dump() would give for the whole object, without building the object.
std::string reply_line(const json& id, const Reply& reply) {
  const std::string id_text = platform::dump(id);
  const std::string value = platform::dump(reply.value());
  std::string line;
  line.reserve(id_text.size() + value.size() + 40);
  if (reply.is_error()) {
    // Members are written in the sorted order dump() gives: error, id, jsonrpc for errors, and id,
    // jsonrpc, result for results.
    line.append(R"({"error":)").append(value).append(R"(,"id":)").append(id_text).append(R"(,"jsonrpc":"2.0"})");
  } else {
    line.append(R"({"id":)").append(id_text).append(R"(,"jsonrpc":"2.0","result":)").append(value).append("}");
  }
  return line;
}

std::string request_text(std::uint64_t id, std::string_view method, const json& params) {
  const std::string method_text = platform::dump(json(method));
  // A null params value is left out, matching make_notification.
  const std::string params_text = params.is_null() ? std::string() : platform::dump(params);
  std::string line;
  line.reserve(method_text.size() + params_text.size() + 64);
  // The id goes through to_string, the same digits dump() writes for an unsigned number.
  line.append(R"({"id":)").append(std::to_string(id)).append(R"(,"jsonrpc":"2.0","method":)").append(method_text);
  if (!params.is_null()) line.append(R"(,"params":)").append(params_text);
  line.push_back('}');
  return line;
}

// Ids we hand out are unsigned; only a JSON number equal to one matches.
std::optional<std::uint64_t> our_id(const json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  // A non-negative signed integer, such as one built in code, still matches. A negative one never
  // does.
  if (id.is_number_integer()) {
    const auto v = id.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// An id we can answer: text or a number (null is the id of "unknown").
bool usable_id(const json& id) { return id.is_string() || id.is_number(); }

}  // namespace

// ---------------------------------------------------------------------------
// State shared by the peer's handle and its tasks.

struct WriteItem {
  std::string line;  // without its line feed
  std::optional<std::uint64_t> request;  // a request of ours: a failed write fails it
  WriteDone done;  // told the outcome, right after the write
  bool close_after = false;  // finish_writes(): close the write end after this
};

// A request of ours awaiting its answer: a completion registered by the
// owner, or the coroutine that waits in request_line().
using Waiter = asio::any_completion_handler<void(boost::system::error_code, CallResult)>;
// expect() fills only done; request_line() fills only waiter and slot.
struct Pending {
  Completion done;
  Waiter waiter;
  asio::cancellation_slot slot;  // the waiter's, cleared once it is answered
};

// An incoming request whose handler is still running. It holds the id for the reply and for
// abort_incoming(), and the signal that cancels the handler's task. `aborted` is set once
// cancellation is asked and suppresses the reply.
struct Running {
  json id;
  asio::cancellation_signal signal;
  bool aborted = false;
};

// Held by shared_ptr from the Peer and from both loops, so it lives until all of them let go.
// Handler completions and cancellation handlers hold only weak references.
struct Peer::State : std::enable_shared_from_this<State> {
  State(const pa::Executor& executor, int read_fd, int write_fd, PeerOptions o)
      : ex(executor),
        options(std::move(o)),
        reader(executor, read_fd, options.max_line),
        out(executor, write_fd),
        closed_watch(false) {
    boost::system::error_code ignored;
    out.non_blocking(true, ignored);  // writes of our own must never block the io thread
  }

  pa::Executor ex;
  PeerOptions options;
  pa::LineReader reader;
  asio::posix::stream_descriptor out;
  // The writer's queue: lines (each with its line feed) and what to tell
  // once they are out. Lines queued while the writer is busy or not yet
  // woken go out in one write.
  std::string outbox;
  std::vector<WriteItem> outbox_items;  // without their lines
  std::optional<asio::any_completion_handler<void()>> writer_wake;  // the writer, waiting for work
  // Turns true once input ends; closed() waits on it.
  pa::WatchSender<bool> closed_watch;

  std::unordered_map<std::string, RequestHandler> request_handlers;
  std::unordered_map<std::string, NotificationHandler> notification_handlers;
  RequestHandler unknown_request;
  std::function<void(const json&)> tap;
  std::function<void(const Fault&)> fault_hook;
  std::function<void(const CloseReason&)> close_hook;
  std::function<void(std::uint64_t)> abandon_hook;

  std::unordered_map<std::uint64_t, Pending> pending;
  std::uint64_t next_id = 0;
  // Keyed by a local counter rather than by request id, so two incoming requests with the same id
  // each get an entry.
  std::map<std::uint64_t, std::shared_ptr<Running>> running;
  std::uint64_t next_running = 0;

  bool input_closed = false;
  std::optional<std::string> write_error;  // the writer is broken or closed
  bool stopped = false;

  // -- completion of our requests --------------------------------------------

  void complete(std::uint64_t id, CallResult result, bool from_reader = false) {
    // Unknown ids are ignored, so when an answer, a write failure and closing race, only the first
    // completes the request. The entry is erased before any callback runs.
    auto it = pending.find(id);
    if (it == pending.end()) return;
    Pending p = std::move(it->second);
    pending.erase(it);
    if (p.done) {
      p.done(std::move(result));
    } else if (p.waiter) {
      resume(std::move(p), {}, std::move(result), from_reader);
    }
  }

  // Never by assignment: the type-erased waiter's move assignment copies
  // (it would wrap itself again and again).
  void register_pending(std::uint64_t id, Pending p) {
    // emplace would keep an existing entry, so any old one is dropped first; a waiter already
    // under this id ends with operation_aborted.
    drop(id);
    pending.emplace(id, std::move(p));
  }

  // Takes `id` out of the table; a coroutine waiting for it ends with
  // operation_aborted rather than waiting forever.
  bool drop(std::uint64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return false;
    Pending p = std::move(it->second);
    pending.erase(it);
    if (p.waiter)
      resume(std::move(p), asio::error::operation_aborted,
             std::unexpected(CallError{CallError::Kind::Failed, nullptr, "abandoned"}));
    return true;
  }

  // Resumes a waiting request_line(): at once when the reader delivers an
  // answer between two lines, else later on the io thread (never inside a
  // write, a cancellation or the peer's own destruction).
  void resume(Pending p, boost::system::error_code ec, CallResult result, bool from_reader = false) {
    // The slot is cleared so that a cancellation arriving after the answer does not call
    // abandon().
    if (p.slot.is_connected()) p.slot.clear();
    if (from_reader) {
      // From the reader, the waiter resumes immediately. Any other caller defers it through post.
      std::move(p.waiter)(ec, std::move(result));
      return;
    }
    asio::post(ex, [w = std::move(p.waiter), ec, r = std::move(result)]() mutable {
      std::move(w)(ec, std::move(r));
    });
  }

  // The waiter of `id` gave up: the id leaves the table and the other side
  // may be told.
  void abandon(std::uint64_t id) {
    auto it = pending.find(id);
    // Completions registered through expect() are left alone here.
    if (it == pending.end() || !it->second.waiter) return;
    drop(id);
    // The hook is not called once the peer is stopped.
    if (abandon_hook && !stopped) abandon_hook(id);
  }

  void fail_all(CallError::Kind kind, const std::string& message) {
    // Ids are copied first because complete() erases from the map, and callbacks may change it.
    std::vector<std::uint64_t> ids;
    ids.reserve(pending.size());
    for (const auto& [id, p] : pending) ids.push_back(id);
    for (auto id : ids) complete(id, std::unexpected(CallError{kind, nullptr, message}));
  }

  // -- writing ---------------------------------------------------------------

  void queue(WriteItem item) {
    // Once writing has failed, the item fails at once and nothing is queued.
    if (write_error) {
      fail_write(item, *write_error);
      return;
    }
    outbox.append(item.line);
    outbox.push_back('\n');
    // Plain lines leave no item. An item's text is cleared because its bytes already sit in
    // outbox, and items keep the order of their lines.
    if (item.request || item.done || item.close_after) {
      item.line.clear();
      outbox_items.push_back(std::move(item));
    }
    wake_writer();
  }

  void wake_writer() {
    // Only a parked writer needs waking; a busy one picks up new bytes on its next pass. Posting
    // keeps the writer from running inside queue().
    if (!writer_wake) return;
    auto wake = std::move(*writer_wake);
    writer_wake.reset();
    asio::post(ex, std::move(wake));
  }

  void fail_write(WriteItem& item, const std::string& why) {
    if (item.request) complete(*item.request, std::unexpected(CallError{CallError::Kind::Write, nullptr, why}));
    if (item.done) item.done(why);
  }

  static pa::Task<void> write_loop(std::shared_ptr<State> s) {
    std::string batch;
    std::vector<WriteItem> items;
    for (;;) {
      if (s->stopped) co_return;
      if (s->outbox.empty() && s->outbox_items.empty()) {
        // Parks the writer: its completion handler waits in writer_wake until wake_writer() posts
        // it.
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&s](asio::any_completion_handler<void()> wake) { s->writer_wake.emplace(std::move(wake)); },
            asio::use_awaitable);
        continue;
      }
      batch.clear();
      // Swapping takes the whole queue, so lines queued during an async write go out in the next
      // batch.
      batch.swap(s->outbox);
      items.clear();
      items.swap(s->outbox_items);
      boost::system::error_code ec;
      if (!s->write_error && !batch.empty()) {
        // Most lines fit the pipe at once; only the rest waits for room.
        std::size_t n = s->out.write_some(asio::buffer(batch), ec);
        // A full pipe counts as nothing written; async_write then waits for room.
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec = {};
          n = 0;
        }
        if (!ec && n < batch.size()) {
          std::tie(ec, n) = co_await asio::async_write(s->out, asio::buffer(batch.data() + n, batch.size() - n),
                                                       asio::as_tuple(asio::use_awaitable));
        }
        // The first error is kept, and every item after it fails with that message.
        if (ec && !s->write_error) s->write_error = ec.message();
      }
      bool close = false;
      // Items are told only after the whole batch is out. done gets nullopt on success or the
      // error text on failure.
      for (auto& item : items) {
        if (s->write_error) {
          s->fail_write(item, *s->write_error);
        } else if (item.done) {
          item.done(std::nullopt);
        }
        close = close || item.close_after;
      }
      // After the batch, the write end is closed. Later queue() calls then fail with the stored
      // message.
      if (close) {
        boost::system::error_code ignored;
        s->out.close(ignored);
        if (!s->write_error) s->write_error = "the peer closed its output";
      }
      // An aborted write means the descriptor was closed, so the loop ends.
      if (ec == asio::error::operation_aborted) co_return;
    }
  }

  // -- reading ---------------------------------------------------------------

  void fault(Fault::Kind kind, std::string line, std::string detail) {
    const Fault f{kind, std::move(line), std::move(detail)};
    const auto level = options.log_faults ? spdlog::level::warn : spdlog::level::debug;
    // Neither the line nor the reader's text (which quotes it) is logged: the
    // input may carry secrets.
    switch (kind) {
      case Fault::Kind::NotJson:
        spdlog::log(level, "{}: skipping a line of {} bytes that is not JSON", options.name, f.line.size());
        break;
      case Fault::Kind::TooLong:
        spdlog::log(level, "{}: skipping a line over {} bytes", options.name, options.max_line);
        break;
      case Fault::Kind::InvalidUtf8:
        spdlog::log(level, "{}: skipping a line that is not UTF-8", options.name);
        break;
      case Fault::Kind::Invalid:
        spdlog::log(level, "{}: skipping an invalid message: {}", options.name, f.detail);
        break;
    }
    if (fault_hook) fault_hook(f);
  }

  void end_input(CloseReason why) {
    // Runs once, whether reached by end of input, a read error or stop().
    if (input_closed) return;
    input_closed = true;
    if (close_hook) close_hook(why);
    // close_hook runs before pending requests are failed and before closed_watch turns true.
    fail_all(CallError::Kind::Closed, why.eof ? "the peer closed the stream" : "reading failed: " + why.message);
    closed_watch.send(true);
  }

  static pa::Task<void> read_loop(std::shared_ptr<State> s) {
    for (;;) {
      // Lines already buffered are drained before awaiting more input.
      while (auto item = s->reader.try_next()) {
        if (s->stopped) co_return;
        if (*item) {
          s->dispatch_line(**item);
          continue;
        }
        switch (item->error().kind) {
          case LineErrorKind::Eof: s->end_input(CloseReason{true, {}}); co_return;
          case LineErrorKind::Io: s->end_input(CloseReason{false, item->error().io.message()}); co_return;
          // An over-long or non-UTF-8 line is reported and skipped, and reading goes on.
          case LineErrorKind::TooLong: s->fault(Fault::Kind::TooLong, {}, {}); break;
          case LineErrorKind::InvalidUtf8: s->fault(Fault::Kind::InvalidUtf8, {}, {}); break;
        }
      }
      if (s->stopped) co_return;
      co_await s->reader.fill();
    }
  }

  void dispatch_line(std::string_view raw) {
    const std::string_view line = trim_unicode(raw);
    // A line that is empty after trimming is skipped without a fault.
    if (line.empty()) return;
    // The byte limit is max_line, but at least 1, and the depth limit is 128. The non-strict
    // parser is used, so duplicate keys are accepted.
    auto parsed = platform::parse(line, JsonLimits{std::max<std::size_t>(options.max_line, 1), 128});
    if (!parsed) {
      fault(Fault::Kind::NotJson, std::string(line), parsed.error());
      return;
    }
    // Exceptions from the tap or from handlers are logged, and reading continues.
    try {
      if (tap) tap(*parsed);
      dispatch(std::move(*parsed), line);
    } catch (const std::exception& e) {
      spdlog::error("{}: handling a message failed: {}", options.name, e.what());
    }
  }

  void invalid(const json& m, std::string_view line, std::string why) {
    auto id = m.is_object() ? m.find("id") : m.end();
    // Only a message with both a method and a usable id gets an Invalid Request reply.
    // Notifications and responses are never answered.
    if (id != m.end() && usable_id(*id) && m.contains("method"))
      queue(WriteItem{reply_line(*id, Reply::error(kInvalidRequest, "Invalid Request"))});
    fault(Fault::Kind::Invalid, std::string(line), std::move(why));
  }

  void dispatch(json m, std::string_view line) {
    if (!m.is_object()) return invalid(m, line, m.is_array() ? "batches are not supported" : "not an object");
    auto method = m.find("method");
    auto id = m.find("id");
    if (method == m.end()) {
      if (id == m.end()) return invalid(m, line, "neither a method nor an id");
      const auto ours = our_id(*id);
      // An answer whose id is not one of ours, or no longer pending, is dropped.
      if (!ours || !pending.contains(*ours)) {
        spdlog::debug("{}: dropping an answer to no pending request (id {})", options.name, platform::dump(*id));
        return;
      }
      auto error = m.find("error");
      // error takes precedence over result. An answer with neither completes with a null result.
      if (error != m.end())
        return complete(*ours, std::unexpected(CallError{CallError::Kind::Remote, std::move(*error), {}}), true);
      auto result = m.find("result");
      return complete(*ours, result != m.end() ? std::move(*result) : json(nullptr), true);
    }
    if (!method->is_string()) return invalid(m, line, "the method is not text");
    auto params = m.find("params");
    // A null params value is accepted, as if params were absent.
    if (params != m.end() && !params->is_object() && !params->is_array() && !params->is_null())
      return invalid(m, line, "params is neither an object nor an array");
    const std::string& name = method->get_ref<const std::string&>();
    if (id == m.end()) {
      auto h = notification_handlers.find(name);
      if (h == notification_handlers.end()) {
        spdlog::debug("{}: ignoring unknown method: {}", options.name, name);
        return;
      }
      // Notification handlers run synchronously on the reader.
      return h->second(m);
    }
    if (!usable_id(*id)) return invalid(m, line, "the id is neither text nor a number");
    auto h = request_handlers.find(name);
    if (h == request_handlers.end()) {
      // With no handler for the name, unknown_request runs if set. Otherwise the peer replies
      // Method not found.
      if (unknown_request) return spawn_handler(unknown_request, std::move(m));
      spdlog::debug("{}: ignoring unknown method: {}", options.name, name);
      queue(WriteItem{reply_line(*id, Reply::error(kMethodNotFound, "Method not found: " + name))});
      return;
    }
    spawn_handler(h->second, std::move(m));
  }

  void spawn_handler(const RequestHandler& handler, json message) {
    auto run = std::make_shared<Running>();
    run->id = message["id"];
    const auto key = next_running++;
    running.emplace(key, run);
    // The handler is called now to create its task, and that task then runs on the executor under
    // the Running's cancellation slot.
    auto task = handler(std::move(message));
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(
                       run->signal.slot(), [weak = weak_from_this(), key, run](std::exception_ptr e, Reply reply) {
                         auto s = weak.lock();
                         // If the State is gone, the reply is dropped.
                         if (!s) return;
                         s->running.erase(key);
                         // The entry leaves running in every case, but an aborted request, or one
                         // finishing after stop(), sends no reply.
                         if (run->aborted || s->stopped) return;
                         if (e) {
                           try {
                             std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                             spdlog::error("{}: a request handler failed: {}", s->options.name, ex.what());
                           } catch (...) {
                             spdlog::error("{}: a request handler failed", s->options.name);
                           }
                           // A handler exception becomes an Internal error reply.
                           reply = Reply::error(kInternalError, "Internal error");
                         }
                         if (!reply.is_none()) s->queue(WriteItem{reply_line(run->id, reply)});
                       }));
  }

  void cancel(const std::shared_ptr<Running>& run) {
    // aborted takes effect at once; the cancellation signal is emitted later on the executor.
    run->aborted = true;
    asio::post(ex, [run] { run->signal.emit(asio::cancellation_type::all); });
  }

  void stop() {
    // Idempotent: the destructor and close() may both call it.
    if (stopped) return;
    stopped = true;
    reader.close();
    boost::system::error_code ignored;
    out.close(ignored);
    if (!write_error) write_error = "the peer is closed";
    wake_writer();  // it sees the stop and ends
    // Every running handler is cancelled, and the stopped flag suppresses their replies.
    for (auto& [key, run] : running) cancel(run);
    end_input(CloseReason{true, {}});
  }
};

// ---------------------------------------------------------------------------
// The handle.

Peer::Peer(const pa::Executor& ex, int read_fd, int write_fd, PeerOptions options) {
  process::ignore_sigpipe();
  // With one descriptor for both directions, a duplicate is made, so the reader and the output
  // stream each close their own.
  if (read_fd == write_fd) write_fd = ::dup(read_fd);
  state_ = std::make_shared<State>(ex, read_fd, write_fd, std::move(options));
}

Peer::~Peer() {
  // A moved-from handle has no state and does nothing here.
  if (state_) state_->stop();
}

// Registering a method again replaces its handler.
void Peer::on_request(std::string method, RequestHandler handler) {
  state_->request_handlers[std::move(method)] = std::move(handler);
}
void Peer::on_notification(std::string method, NotificationHandler handler) {
  state_->notification_handlers[std::move(method)] = std::move(handler);
}
void Peer::on_unknown_request(RequestHandler handler) { state_->unknown_request = std::move(handler); }
void Peer::on_message(std::function<void(const json&)> tap) { state_->tap = std::move(tap); }
void Peer::on_fault(std::function<void(const Fault&)> hook) { state_->fault_hook = std::move(hook); }
void Peer::on_close(std::function<void(const CloseReason&)> hook) { state_->close_hook = std::move(hook); }
void Peer::on_abandon(std::function<void(std::uint64_t)> hook) { state_->abandon_hook = std::move(hook); }

// Exceptions escaping either loop are discarded.
void Peer::start() {
  auto ignore = [](std::exception_ptr) {};
  asio::co_spawn(state_->ex, State::write_loop(state_), ignore);
  asio::co_spawn(state_->ex, State::read_loop(state_), ignore);
}

// take_id() together with request_line() lets a caller send a request text it built itself.
std::uint64_t Peer::take_id() { return state_->next_id++; }
std::uint64_t Peer::next_id() const { return state_->next_id; }
std::size_t Peer::pending() const { return state_->pending.size(); }

void Peer::expect(std::uint64_t id, Completion done) {
  // Once input is closed, no answer can arrive, so done fails immediately.
  if (state_->input_closed) {
    done(std::unexpected(CallError{CallError::Kind::Closed, nullptr, "the peer closed the stream"}));
    return;
  }
  state_->register_pending(id, Pending{std::move(done), {}, {}});
}

bool Peer::forget(std::uint64_t id) { return state_->drop(id); }

void Peer::fail_pending(std::string message) { state_->fail_all(CallError::Kind::Failed, message); }

pa::Task<CallResult> Peer::request(std::string_view method, json params) {
  const auto id = take_id();
  // The id is taken before the text is built, so the text carries the same id that is registered.
  return request_line(id, request_text(id, method, params));
}

pa::Task<CallResult> Peer::request_line(std::uint64_t id, std::string line) {
  auto s = state_;
  // Input already closed: the call fails without writing anything.
  if (s->input_closed)
    co_return std::unexpected(CallError{CallError::Kind::Closed, nullptr, "the peer closed the stream"});
  // The wait is an operation of its own: the answer resumes it directly, and
  // cancelling it (a lost race, an aborted task) takes the id out of the
  // table and throws operation_aborted as every cancelled wait does.
  auto initiate = [s, id, line = std::move(line)](Waiter waiter) mutable {
    auto slot = asio::get_associated_cancellation_slot(waiter);
    // Without a connected slot, the wait ends only by an answer, a failure or drop().
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(s), id](asio::cancellation_type) {
        if (auto state = weak.lock()) state->abandon(id);
      });
    }
    // The request is registered before the line is queued, so a write failure reported inside
    // queue() finds the entry and completes it.
    s->register_pending(id, Pending{{}, std::move(waiter), slot});
    s->queue(WriteItem{std::move(line), id});
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(boost::system::error_code, CallResult)>(std::move(initiate),
                                                                                      asio::use_awaitable);
}

pa::Task<std::expected<void, std::string>> Peer::send_line(std::string line) {
  auto s = state_;
  auto [tx, rx] = pa::make_oneshot<std::optional<std::string>>();
  auto sender = std::make_shared<pa::OneshotSender<std::optional<std::string>>>(std::move(tx));
  s->queue(WriteItem{std::move(line), std::nullopt, [sender](const std::optional<std::string>& error) {
                       sender->send(error);
                     }});
  auto outcome = co_await rx.recv();
  // An empty outcome, meaning no value was ever sent, is reported as a closed peer.
  if (!outcome) co_return std::unexpected(std::string("the peer is closed"));
  if (*outcome) co_return std::unexpected(std::move(**outcome));
  co_return std::expected<void, std::string>{};
}

void Peer::post_line(std::string line, WriteDone done) {
  state_->queue(WriteItem{std::move(line), std::nullopt, std::move(done)});
}

pa::Task<std::expected<void, std::string>> Peer::notify(std::string_view method, json params) {
  return send_line(platform::dump(make_notification(method, std::move(params))));
}

void Peer::post_notification(std::string_view method, json params) {
  post_line(platform::dump(make_notification(method, std::move(params))));
}

void Peer::respond(const json& id, Reply reply) {
  // Reply::none() writes nothing.
  if (!reply.is_none()) post_line(reply_line(id, reply));
}

bool Peer::abort_incoming(const json& id) {
  // Only the first matching handler not already aborted is cancelled.
  for (auto& [key, run] : state_->running) {
    if (run->id == id && !run->aborted) {
      state_->cancel(run);
      return true;
    }
  }
  return false;
}

pa::Task<void> Peer::closed() {
  auto rx = state_->closed_watch.subscribe();
  // Returns once the watch holds true, or when changed() reports false.
  while (!rx.borrow()) {
    if (!co_await rx.changed()) co_return;
  }
}

bool Peer::is_closed() const { return state_->input_closed; }

pa::Task<void> Peer::finish_writes() {
  auto s = state_;
  // When writing has already failed or closed, there is nothing to flush.
  if (s->write_error) co_return;
  auto [tx, rx] = pa::make_oneshot<bool>();
  auto sender = std::make_shared<pa::OneshotSender<bool>>(std::move(tx));
  // The item is pushed straight onto outbox_items, skipping queue(), so no empty line is written.
  // The writer calls its callback and closes after everything queued before it.
  s->outbox_items.push_back(
      WriteItem{{}, std::nullopt, [sender](const std::optional<std::string>&) { sender->send(true); }, true});
  s->wake_writer();
  co_await rx.recv();
}

// Same as destroying the handle: both loops end and pending requests fail.
void Peer::close() { state_->stop(); }

}  // namespace platform::jsonrpc
