/*
 * Turns the parsed command line into a checked Config and reads the prompt files it names.
 * Config::from_cli runs the option parser, prints and exits on help or usage errors, and hands the
 * rest to from_args. from_args applies its numbered steps in order, and each step either fails
 * with a ConfigError, warns and adjusts a value, or copies a value across. read_bounded and
 * read_text_file cap file reads and require UTF-8, and summary renders the final settings as one
 * log line.
 */
#include "tessary_pruv_acp/config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "config/text_util.hpp"
#include "nostr/util.hpp"
#include "platform/run_sync.hpp"
#include "platform/url.hpp"
#include "tessary_pruv_acp/config/logging.hpp"

namespace tessary_pruv_acp::config {

using detail::ascii_lower;
using detail::trim;

namespace {

std::string quote_debug(std::string_view s) { return nostr::quoted(s); }

void warn(std::string_view message, std::initializer_list<logging::Field> fields = {}) {
  logging::warn(logging::kTargetConfig, message, fields);
}

// Puts sep only between items: {"a","b"} with "," gives "a,b", and an empty vector gives "".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Reads a file up to `limit` bytes; sets `over` when it holds more.
std::expected<std::string, ConfigError> read_bounded(const std::string& path, std::size_t limit,
                                                     bool& over) {
  over = false;
  // O_CLOEXEC keeps the descriptor out of any program this process later executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ConfigError::io(fmt::format("{}: {}", path, std::strerror(errno))));
  struct stat st {};
  // A directory opens read-only without error, so it is caught here and reported as EISDIR. If
  // fstat itself fails, the read loop goes on and reports whatever error it meets.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ConfigError::io(fmt::format("{}: {}", path, std::strerror(EISDIR))));
  }
  std::string data;
  char buf[65536];
  // Reads in 64 KiB chunks and stops as soon as the data passes limit, so at most limit plus one
  // chunk is held. The caller gets that partial text with over set: with a limit of 100 and a 200
  // KiB file, it stops after the first chunk with 65536 bytes.
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried. errno is saved before close, which may overwrite it.
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(ConfigError::io(fmt::format("{}: {}", path, std::strerror(e))));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) {
      over = true;
      break;
    }
  }
  ::close(fd);
  return data;
}

}  // namespace

// ------------------------------------------------------------ ConfigError

std::string ConfigError::display() const {
  // A kind outside the switch falls through to the bare detail text.
  switch (kind_) {
    case Kind::Io: return fmt::format("failed to read file: {}", detail_);
    case Kind::KeyParse: return fmt::format("failed to parse nostr keys: {}", detail_);
    case Kind::ConfigFile: return fmt::format("config file error: {}", detail_);
  }
  return detail_;
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", quote_debug(detail_));
    case Kind::KeyParse: return fmt::format("KeyParse({})", quote_debug(detail_));
    case Kind::ConfigFile: return fmt::format("ConfigFile({})", quote_debug(detail_));
  }
  return detail_;
}

std::expected<std::string, ConfigError> read_text_file(const std::string& path,
                                                       std::size_t max_bytes) {
  // Too much data and invalid UTF-8 both become Io errors that name the path. The partial text
  // from an oversized file is discarded.
  bool over = false;
  auto data = read_bounded(path, max_bytes, over);
  if (!data) return data;
  if (over)
    return std::unexpected(
        ConfigError::io(fmt::format("{}: file is larger than {} bytes", path, max_bytes)));
  if (!detail::is_valid_utf8(*data))
    return std::unexpected(ConfigError::io(fmt::format("{}: stream did not contain valid UTF-8", path)));
  return data;
}

// ------------------------------------------------------------ helpers

std::string normalize_agent_command_identity(std::string_view command) {
  // Reduces a command to a comparable program name. For example, " C:\Tools\Tessary_Pruv
  // Agent.EXE/ " becomes "C:/Tools/Tessary_Pruv Agent.EXE" after slash handling, then its last
  // component, then lower case, then loses ".exe", and ends as "tessary-pruv-agent".
  std::string s(trim(command));
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (const auto slash = s.find_last_of('/'); slash != std::string::npos) s = s.substr(slash + 1);
  s = ascii_lower(s);
  if (s.size() > 3 && s.ends_with(".exe")) s.resize(s.size() - 4);
  std::replace(s.begin(), s.end(), ' ', '-');
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::vector<std::string> normalize_agent_args(std::string_view command,
                                              const std::vector<std::string>& args) {
  // Blank or whitespace-only arguments are dropped, and the rest are kept trimmed.
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto t = trim(a);
    if (!t.empty()) out.emplace_back(t);
  }
  // For the tessary-pruv-agent command, no arguments and a lone "acp" in any case are treated
  // alike and give an empty list. For example, ["  ACP "] becomes {}.
  if (normalize_agent_command_identity(command) == "tessary-pruv-agent" &&
      (out.empty() || (out.size() == 1 && ascii_lower(out[0]) == "acp")))
    return {};
  return out;
}

std::expected<std::set<std::string>, std::string> validate_allowlist(
    const std::vector<std::string>& entries) {
  // Keys are trimmed and lowercased, so duplicates that differ only in case collapse in the set.
  // The first bad entry stops the check, and the error quotes it as given; an empty entry from
  // "--respond-to-allowlist=" fails too.
  std::set<std::string> keys;
  for (const auto& entry : entries) {
    const std::string key = ascii_lower(trim(entry));
    const bool ok = key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
                      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    });
    if (!ok)
      return std::unexpected(fmt::format(
          "invalid pubkey in --respond-to-allowlist: '{}' (must be exactly 64 hex characters)", entry));
    keys.insert(key);
  }
  return keys;
}

std::expected<void, std::string> validate_multiple_event_handling(MultipleEventHandling mode,
                                                                  DedupMode dedup) {
  // Rejects only a combination of a non-queue mode with DedupMode::Drop.
  if (mode == MultipleEventHandling::Queue || dedup == DedupMode::Queue) return {};
  return std::unexpected(std::string(
      "--multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
      "DedupMode::Drop discards events during the cancel drain window, producing incomplete "
      "merged prompts."));
}

// ------------------------------------------------------------ Config

std::expected<Config, ConfigError> Config::from_cli(std::span<const std::string> args) {
  // Help, usage errors and their exit status come back as CliExit; both streams are flushed before
  // the process exits with that status.
  auto parsed = parse_cli_args(args, platform::process_environment());
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit->status);
  }
  return from_args(std::move(std::get<CliArgs>(parsed)));
}

std::expected<Config, ConfigError> Config::from_args(CliArgs&& a) {
  // Every validation failure below is reported as a config-file error.
  auto fail = [](std::string message) {
    return std::unexpected(ConfigError::config_file(std::move(message)));
  };

  // 1-2. The key, then the key text is wiped.
  auto keys = nostr::Keys::parse(a.private_key);
  // The key text is overwritten before the parse result is checked, so it is wiped on the failure
  // path as well.
  std::fill(a.private_key.begin(), a.private_key.end(), '0');
  a.private_key.clear();
  if (!keys) return std::unexpected(ConfigError::key_parse(keys.error().message));
  Config c(std::move(*keys));

  // 3. System prompt.
  if (a.system_prompt) {
    // The parser makes the inline prompt and the prompt file exclusive; the inline text is checked
    // first.
    c.system_prompt = a.system_prompt;
  } else if (a.system_prompt_file) {
    auto text = read_text_file(*a.system_prompt_file);
    if (!text) return std::unexpected(text.error());
    c.system_prompt = std::move(*text);
  }

  // 4-5. Interval floors.
  if (a.heartbeat_interval >= 1 && a.heartbeat_interval < kMinHeartbeatSecs)
    return fail("heartbeat interval must be 0 (disabled) or ≥10 seconds");
  // 0 disables either interval, and values from 1 up to the floor fail. Values above 24h are
  // capped later in steps 12-13, not rejected.
  if (a.turn_liveness_secs >= 1 && a.turn_liveness_secs < kMinLivenessSecs)
    return fail("turn liveness interval must be 0 (disabled) or ≥5 seconds");

  // 6. Heartbeat prompt.
  if (a.heartbeat_prompt) {
    c.heartbeat_prompt = a.heartbeat_prompt;
  } else if (a.heartbeat_prompt_file) {
    auto text = read_text_file(*a.heartbeat_prompt_file);
    if (!text) return std::unexpected(text.error());
    c.heartbeat_prompt = std::move(*text);
  }

  // 7. Base prompt replacement.
  if (!a.no_base_prompt && a.base_prompt_file) {
    // --no-base-prompt wins over a file. The file uses read_bounded with kMaxBasePromptBytes
    // rather than read_text_file, so the error can report the file's size.
    bool over = false;
    auto data = read_bounded(*a.base_prompt_file, kMaxBasePromptBytes, over);
    if (!data) return std::unexpected(data.error());
    if (over) {
      // Report the file's full size when it can be known.
      std::size_t size = data->size();
      struct stat st {};
      // read_bounded stops early, so for a regular file stat supplies the real size. If stat
      // fails, the bytes read are reported.
      if (::stat(a.base_prompt_file->c_str(), &st) == 0 && S_ISREG(st.st_mode))
        size = std::max(size, static_cast<std::size_t>(st.st_size));
      return fail(fmt::format("base prompt file {} exceeds 1 MB limit ({} bytes)",
                              *a.base_prompt_file, size));
    }
    if (!detail::is_valid_utf8(*data))
      return std::unexpected(ConfigError::io(
          fmt::format("{}: stream did not contain valid UTF-8", *a.base_prompt_file)));
    c.base_prompt = std::move(*data);
  }

  // 8. Options that the rules file replaces.
  if (a.subscribe == SubscribeMode::Config) {
    // These options are only warned about here and still copied in step 23; channel_filter ignores
    // them in config mode.
    if (a.kinds) warn("--kinds is ignored in config mode");
    if (a.channels) warn("--channels is ignored in config mode");
    if (a.no_mention_filter) warn("--no-mention-filter is ignored in config mode");
  }

  // 9-10. Agent command and arguments.
  if (trim(a.agent_command).empty()) return fail("agent_command must not be empty");
  // The command is checked after trimming but stored untrimmed in step 23; only the arguments are
  // normalized.
  c.agent_args = normalize_agent_args(a.agent_command, a.agent_args);

  // 11. Channel entries that name no channel.
  if (a.channels)
    for (const auto& entry : *a.channels)
      if (!nostr::parse_uuid(entry))
        warn("--channels entry is not a valid UUID and will be ignored", {{"channel", entry}});

  // 12-13. Interval ceilings.
  c.heartbeat_interval = a.heartbeat_interval;
  // Ceilings cap instead of failing: a heartbeat of 100000 is logged and becomes kMaxIntervalSecs.
  if (a.heartbeat_interval > kMaxIntervalSecs) {
    warn("heartbeat interval exceeds 24h — capping at 86400s",
         {{"interval", std::to_string(a.heartbeat_interval)}});
    c.heartbeat_interval = kMaxIntervalSecs;
  }
  c.turn_liveness_secs = a.turn_liveness_secs;
  if (a.turn_liveness_secs > kMaxIntervalSecs) {
    warn("turn liveness interval exceeds 24h — capping at 86400s",
         {{"interval", std::to_string(a.turn_liveness_secs)}});
    c.turn_liveness_secs = kMaxIntervalSecs;
  }

  // 14-15. Idle timeout.
  if (a.idle_timeout) {
    // --idle-timeout wins over the deprecated --turn-timeout, and the default applies only when
    // neither is given.
    c.idle_timeout = *a.idle_timeout;
    if (a.turn_timeout)
      warn("--turn-timeout / TESSARY_PRUV_ACP_TURN_TIMEOUT is deprecated and ignored when "
           "--idle-timeout / TESSARY_PRUV_ACP_IDLE_TIMEOUT is also set");
  } else if (a.turn_timeout) {
    c.idle_timeout = *a.turn_timeout;
    warn("--turn-timeout / TESSARY_PRUV_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / "
         "TESSARY_PRUV_ACP_IDLE_TIMEOUT instead");
  } else {
    c.idle_timeout = kDefaultIdleTimeoutSecs;
  }
  // Zero is raised to 1 with a warning rather than rejected.
  if (c.idle_timeout == 0) {
    warn("idle timeout of 0 is invalid — using 1s minimum");
    c.idle_timeout = 1;
  }

  // 16-17. Turn cap.
  c.max_turn_duration = a.max_turn_duration;
  // Zero is raised to kMinTurnDurationSecs, while too large a value fails.
  if (c.max_turn_duration == 0) {
    warn("max turn duration of 0 is invalid — using 60s minimum");
    c.max_turn_duration = kMinTurnDurationSecs;
  } else if (c.max_turn_duration > kMaxTurnDurationSecs) {
    return fail(fmt::format("max_turn_duration ({}s) exceeds ceiling ({}s / 7 days)",
                            c.max_turn_duration, kMaxTurnDurationSecs));
  }
  // The idle timeout must be strictly below the turn cap: --idle-timeout 7200 with the default max
  // of 7200 fails.
  if (c.idle_timeout >= c.max_turn_duration)
    return fail(fmt::format("idle_timeout ({}s) must be less than max_turn_duration ({}s)",
                            c.idle_timeout, c.max_turn_duration));

  // 18. Allowlist.
  if (a.respond_to == RespondTo::Allowlist) {
    // Allowlist mode needs at least one key. The owner key is not added here.
    if (!a.respond_to_allowlist || a.respond_to_allowlist->empty())
      return fail("--respond-to=allowlist requires --respond-to-allowlist with at least one pubkey");
    auto keys_set = validate_allowlist(*a.respond_to_allowlist);
    if (!keys_set) return fail(keys_set.error());
    c.respond_to_allowlist = std::move(*keys_set);
  } else if (a.respond_to_allowlist) {
    // Keys given for another respond-to mode are dropped after a warning and are not validated.
    warn("--respond-to-allowlist is ignored when --respond-to is not 'allowlist'");
  }

  // 19. The deployment's respond-to restriction.
  if (a.allowed_respond_to) {
    std::vector<std::string> trimmed;
    for (const auto& entry : *a.allowed_respond_to) {
      const std::string t(trim(entry));
      const std::string lower = ascii_lower(t);
      // Each entry is trimmed and compared in lower case against the four mode names, and the
      // first unknown entry fails startup.
      if (lower != "owner-only" && lower != "allowlist" && lower != "anyone" && lower != "nobody")
        return fail(fmt::format(
            "invalid value in TESSARY_PRUV_ACP_ALLOWED_RESPOND_TO: '{}' (valid values: owner-only, "
            "allowlist, anyone, nobody)",
            entry));
      trimmed.push_back(t);
    }
    c.allowed_respond_to = trimmed;
    // The chosen respond_to must appear among the trimmed entries, otherwise startup fails and the
    // message lists the raw entries.
    if (!trimmed.empty() && std::find(trimmed.begin(), trimmed.end(), text_form(a.respond_to)) == trimmed.end())
      return fail(fmt::format(
          "respond_to '{}' is not permitted on this deployment (TESSARY_PRUV_ACP_ALLOWED_RESPOND_TO={})",
          text_form(a.respond_to), join(*a.allowed_respond_to, ",")));
  }

  // 20. Mid-turn policy.
  if (auto ok = validate_multiple_event_handling(a.multiple_event_handling, a.dedup); !ok)
    return fail(ok.error());

  // 21-22. Team instructions and owner.
  if (a.team_instructions) {
    const auto t = trim(*a.team_instructions);
    // Whitespace-only team instructions leave the field unset.
    if (!t.empty()) c.team_instructions = std::string(t);
  }
  // The owner key is trimmed and lowercased, but its format is not checked here.
  if (a.agent_owner) c.agent_owner = ascii_lower(trim(*a.agent_owner));

  // 23. Everything else.
  if (auto problem = platform::relay_base_url_problem(a.relay_url)) return fail(std::move(*problem));
  c.relay_url = std::move(a.relay_url);
  c.agent_command = std::move(a.agent_command);
  c.mcp_command = std::move(a.mcp_command);
  c.config_path = std::move(a.config);
  c.initial_message = std::move(a.initial_message);
  c.kinds = std::move(a.kinds);
  c.channels = std::move(a.channels);
  c.model = std::move(a.model);
  c.agents = a.agents;
  c.context_message_limit = a.context_message_limit;
  c.max_turns_per_session = a.max_turns_per_session;
  c.dedup = a.dedup;
  c.ignore_self = !a.no_ignore_self;
  c.no_mention_filter = a.no_mention_filter;
  c.presence = !a.no_presence;
  c.typing = !a.no_typing;
  // --no-memory overrides --memory, whose default is on.
  c.memory = a.memory && !a.no_memory;
  c.relay_observer = a.relay_observer;
  c.lazy_pool = a.lazy_pool;
  c.no_base_prompt = a.no_base_prompt;
  c.subscribe = a.subscribe;
  c.multiple_event_handling = a.multiple_event_handling;
  c.respond_to = a.respond_to;
  c.permission_mode = a.permission_mode;
  return c;
}

std::string Config::summary() const {
  // The allowlist shows as a count, never the keys, and the private key never appears; only the
  // public key is shown.
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string respond = respond_to == RespondTo::Allowlist
                            ? fmt::format("respond_to=allowlist({})", respond_to_allowlist.size())
                            : fmt::format("respond_to={}", text_form(respond_to));
  std::string restriction;
  if (!allowed_respond_to.empty()) {
    // A sorted copy keeps the restriction list in the same order whatever the input order.
    auto sorted = allowed_respond_to;
    std::sort(sorted.begin(), sorted.end());
    restriction = fmt::format(" allowed_respond_to=[{}]", join(sorted, ","));
  }
  return fmt::format(
      "relay={} pubkey={} agent_cmd={} {} mcp_cmd={} idle_timeout={}s max_turn={}s agents={} "
      "heartbeat={}s subscribe={} dedup={} meh={} ignore_self={} context_limit={} "
      "max_turns_per_session={} presence={} typing={} memory={} model={} permission_mode={} {}{}",
      relay_url, keys.public_key().to_hex(), agent_command, join(agent_args, " "), mcp_command,
      idle_timeout, max_turn_duration, agents, heartbeat_interval, summary_form(subscribe),
      summary_form(dedup), summary_form(multiple_event_handling), b(ignore_self),
      context_message_limit, max_turns_per_session, b(presence), b(typing), b(memory),
      model ? *model : std::string("(agent default)"), text_form(permission_mode), respond,
      restriction);
}

}  // namespace tessary_pruv_acp::config
