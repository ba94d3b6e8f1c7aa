/*
 * Turns git's credential request into a CredRequest, picks the HTTP method out of a Nostr
 * challenge, trims a repository path to its base, and loads the signing key and the optional
 * owner-attestation tag. Reading the request stops at the first empty or non-UTF-8 line, so later
 * input is never seen. Both loaders try their environment variable first and fall back to `git
 * config`, which runs git in a child process with a filtered environment. Key text read from a
 * file is wiped from the read buffer on every path out, and the returned copy is left to the
 * caller to wipe.
 */
#include "git_credential_nostr/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "nostr/event_json.hpp"
#include "platform/utf8.hpp"

namespace git_credential_nostr {
namespace {

// Matches the C locale's isspace set; trim uses it on challenge pieces, git output and key text.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Length of the valid UTF-8 sequence at p[i], or 0 when it is not valid.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::size_t i) {
  // A lead byte below 0x80 is ASCII; otherwise its high bits give the length and the first bits of
  // the code point, and a continuation byte (10xxxxxx) in lead position is refused.
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of input is invalid, not treated as a shorter one.
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates: C0 80 decodes to 0, which is
  // below 0x80 for two bytes, and ED A0 80 decodes to U+D800, so both give 0.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool is_utf8(std::string_view s) { return platform::is_valid_utf8(s); }

// Each invalid byte becomes U+FFFD.
std::string utf8_lossy(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Advances one byte per invalid position, so E2 82 at the end of input becomes two U+FFFD: E2
    // wants three bytes that are not there, and 82 is a bare continuation byte.
    std::size_t len = utf8_sequence(p, s.size(), i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

void apply_request_line(CredRequest& request, std::string_view line) {
  // The stored challenge keeps its "Nostr " prefix, because substr(10) skips only "wwwauth[]=",
  // and challenge_method expects that prefix.
  constexpr std::string_view kChallenge = "wwwauth[]=Nostr ";
  if (line.starts_with("protocol=")) {
    request.protocol = std::string(line.substr(9));
  } else if (line.starts_with("host=")) {
    request.host = std::string(line.substr(5));
  } else if (line.starts_with("path=")) {
    request.path = std::string(line.substr(5));
  } else if (line.starts_with(kChallenge)) {
    // Only the first Nostr challenge is kept; later ones, challenges of other schemes and unknown
    // attributes leave the request unchanged.
    if (!request.nostr_challenge) request.nostr_challenge = std::string(line.substr(10));
  } else if (line == "capability[]=authtype") {
    request.authtype_capability = true;
  }
}

CredRequest read_request(int fd) {
  CredRequest request;
  std::string buffer;
  // consumed marks where the next unparsed line starts; parsed lines stay in buffer, so the size
  // cap below counts all input read, not just the current line.
  std::size_t consumed = 0;
  char chunk[4096];
  bool eof = false;
  for (;;) {
    std::size_t nl = buffer.find('\n', consumed);
    if (nl == std::string::npos) {
      if (eof) {
        // A last line without a line end still counts.
        std::string_view line = std::string_view(buffer).substr(consumed);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // At end of input an empty or non-UTF-8 last line is dropped; either way the request is
        // returned.
        if (!line.empty() && is_utf8(line)) apply_request_line(request, line);
        return request;
      }
      // The read size is clamped to the room left, so buffer never grows past kMaxRequestBytes;
      // reaching it with no line end returns what was parsed so far.
      if (buffer.size() >= kMaxRequestBytes) return request;
      ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kMaxRequestBytes - buffer.size()));
      // An interrupted read is retried; any other error returns the lines already applied, and a
      // 0-byte read marks end of input for the next pass.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) return request;
        eof = true;
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    std::string_view line = std::string_view(buffer).substr(consumed, nl - consumed);
    consumed = nl + 1;
    // CRLF line ends are accepted: "host=h\r" applies as host "h".
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The empty line ends the request; a non-UTF-8 line also ends it, and nothing after either is
    // read.
    if (line.empty() || !is_utf8(line)) return request;
    apply_request_line(request, line);
  }
}

std::optional<std::string> challenge_method(std::string_view challenge) {
  if (!challenge.starts_with("Nostr ")) return std::nullopt;
  std::string_view rest = challenge.substr(6);
  constexpr std::string_view kMethod = "method=\"";
  std::size_t start = 0;
  // Walks the comma-separated parameters after "Nostr ", trimming each; e.g. `realm="git",
  // url="u" , method="PUT"` yields the pieces realm="git", url="u" and method="PUT", so PUT.
  for (;;) {
    std::size_t comma = rest.find(',', start);
    std::string_view piece = trim(rest.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // The first method piece decides: an unsupported value such as DELETE, or one without a
    // closing quote, gives nothing even if a later piece names another method, and an unquoted
    // method=GET never matches.
    if (piece.starts_with(kMethod)) {
      std::string_view value = piece.substr(kMethod.size());
      std::size_t quote = value.find('"');
      if (quote == std::string_view::npos) return std::nullopt;
      value = value.substr(0, quote);
      if (value == "GET" || value == "POST" || value == "PUT" || value == "PATCH") {
        return std::string(value);
      }
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

std::string cut_path(std::string_view path) {
  // /info/refs is cut wherever it appears, along with everything after it; e.g.
  // "owner/repo.git/info/refs" gives "owner/repo.git". Otherwise one trailing service endpoint is
  // removed, and other paths pass unchanged.
  if (std::size_t at = path.find("/info/refs"); at != std::string_view::npos) {
    return std::string(path.substr(0, at));
  }
  constexpr std::string_view kUpload = "/git-upload-pack";
  constexpr std::string_view kReceive = "/git-receive-pack";
  if (path.ends_with(kUpload)) return std::string(path.substr(0, path.size() - kUpload.size()));
  if (path.size() > kUpload.size() && path.ends_with(kReceive)) {
    return std::string(path.substr(0, path.size() - kReceive.size()));
  }
  return std::string(path);
}

std::optional<std::string> git_config(const platform::Environment& env, std::string_view key) {
  platform::RunSyncOptions opts;
  opts.argv = {"git", "config", "--get", std::string(key)};
  // git needs its own variables to find the configuration; nothing else, and
  // never the key variable, reaches it.
  opts.env = platform::filter_environment(
      env,
      {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR", "XDG_CONFIG_HOME",
       "PREFIX"},
      {"GIT_", "LC_"});
  // git gets a null standard input, and its error output is captured rather than shared with the
  // helper's own error stream.
  opts.stdin_mode = platform::RunSyncOptions::Input::Null;
  opts.stderr_mode = platform::RunSyncOptions::ErrorOutput::Capture;
  opts.max_output = kMaxGitConfigOutput;
  auto res = platform::run_sync(opts);
  // A spawn failure and a non-zero exit, which `git config --get` gives for an unset key, both
  // yield nothing; callers cannot tell them apart.
  if (!res || !res->success()) return std::nullopt;
  // Trimming drops git's trailing newline; invalid bytes become U+FFFD instead of failing the
  // lookup.
  return std::string(trim(utf8_lossy(res->out)));
}

std::expected<std::string, std::string> load_key(const platform::Environment& env) {
  // An empty or non-UTF-8 NOSTR_PRIVATE_KEY counts as unset and falls through to the key file.
  if (auto value = env.get("NOSTR_PRIVATE_KEY"); value && !value->empty() && is_utf8(*value)) {
    return std::move(*value);
  }
  auto path = git_config(env, "nostr.keyfile");
  if (!path) {
    return std::unexpected(
        "no nostr key configured. Set $NOSTR_PRIVATE_KEY or git config nostr.keyfile");
  }
  // Key files often sit behind a link (dotfiles, mounted secrets), so the
  // link is followed. The file is opened once and every test is made on the
  // open descriptor, so the checks and the read concern one and the same
  // file and nothing can swap it in between. O_NONBLOCK keeps a link to a
  // FIFO from blocking the open; it is refused below as not a regular file.
  int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("cannot stat keyfile " + *path + ": " + std::strerror(errno));
  }
  // Closes the descriptor on every return below, the error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected("cannot stat keyfile " + *path + ": " + std::strerror(errno));
  }
  // Any bit outside owner read and write refuses the file: 0600 and 0400 pass, while 0644 leaves
  // 0044 and 0700 leaves 0100.
  if ((st.st_mode & 0177) != 0) {
    return std::unexpected("keyfile " + *path + " has insecure permissions (expected 0600)");
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("keyfile " + *path + " is not a regular file");
  // A first size check from fstat; the read below still stops at kMaxKeyFileBytes + 1 bytes, so a
  // file that grows after fstat is caught by the check after the loop.
  if (st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
    return std::unexpected("keyfile " + *path + " exceeds " + std::to_string(kMaxKeyFileBytes) +
                           "-byte size limit");
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Clears O_NONBLOCK once the file is known to be regular, so the reads below are ordinary
  // blocking reads.
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // One byte of room past the limit lets the loop tell a 256-byte file from a longer one.
  std::string content(kMaxKeyFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      nostr::secure_wipe(content.data(), content.size());
      return std::unexpected("cannot read keyfile " + *path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string result;
  // got of 257 means the file held more than the limit.
  if (got > kMaxKeyFileBytes) {
    nostr::secure_wipe(content.data(), content.size());
    return std::unexpected("keyfile " + *path + " exceeds " + std::to_string(kMaxKeyFileBytes) +
                           "-byte size limit");
  }
  std::string_view text(content.data(), got);
  if (!is_utf8(text)) {
    nostr::secure_wipe(content.data(), content.size());
    return std::unexpected("cannot read keyfile " + *path + ": stream did not contain valid UTF-8");
  }
  // The trimmed copy is taken before the buffer is wiped; e.g. an nsec line ending in a newline is
  // returned without it.
  result = std::string(trim(text));
  nostr::secure_wipe(content.data(), content.size());
  return result;
}

std::expected<std::optional<nostr::Tag>, std::string> load_auth_tag(
    const platform::Environment& env) {
  std::string text;
  auto from_env = env.get("TESSARY_PRUV_AUTH_TAG");
  // As with the key, an empty or non-UTF-8 variable falls back to git configuration, and an unset
  // nostr.authtag means no tag rather than an error.
  if (from_env && !from_env->empty() && is_utf8(*from_env)) {
    text = std::move(*from_env);
  } else {
    auto configured = git_config(env, "nostr.authtag");
    if (!configured) return std::optional<nostr::Tag>{};
    text = std::move(*configured);
  }
  // The JSON lexer ends its input at a NUL byte; nothing may hide behind one.
  if (text.find('\0') != std::string::npos) return std::unexpected("invalid NIP-OA auth tag: NUL byte");
  std::vector<std::string> values;
  try {
    // Input that is not an array, or an element that is not a string, throws a json exception
    // whose text becomes the error.
    values = nlohmann::json::parse(text).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("invalid NIP-OA auth tag: ") + e.what());
  }
  if (values.size() != 4 || values[0] != "auth") {
    return std::unexpected(
        "invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]");
  }
  // Wraps the four strings as a one-element tag list, so nostr::tags_from_json applies its own tag
  // checks to them.
  auto tags = nostr::tags_from_json(nlohmann::json::array({values}));
  if (!tags) return std::unexpected("invalid NIP-OA auth tag: " + tags.error().message);
  if (tags->size() != 1) {
    return std::unexpected("invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]");
  }
  return std::optional<nostr::Tag>(std::move(tags->front()));
}

}  // namespace git_credential_nostr
