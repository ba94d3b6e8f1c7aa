#pragma once
// The runtime-context block: a marked text block appended to agent prompts
// that tells a model the current date and time, the local time zone and the
// model it runs as, followed by fixed guidance about stale knowledge. The
// marker line keeps the append idempotent when several programs handle the
// same prompt.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessary_pruv_core::runtime_context {

// The 40-byte first line of every block.
inline constexpr std::string_view kMarker = "<!-- tessary-pruv-runtime-context:v1 -->";

// An instant with the UTC offset in effect at it (whole seconds).
struct OffsetDateTime {
  std::chrono::sys_seconds instant{};
  std::chrono::seconds offset{0};
  bool operator==(const OffsetDateTime&) const = default;
};

// One reading of the clock; `local` and `utc` are the same instant.
struct RuntimeSnapshot {
  std::string timezone;
  OffsetDateTime local;
  std::chrono::sys_seconds utc{};
  bool operator==(const RuntimeSnapshot&) const = default;
};

// Where a clock reads the time and the local zone from. The system source
// reads the system clock, the C library's local zone (TZ, else
// /etc/localtime) and the TZ variable; tests supply a fixed one.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // The local UTC offset in effect at the instant.
  virtual std::chrono::seconds utc_offset_at(std::chrono::sys_seconds instant) const = 0;
  // The raw value of the TZ environment variable, if set (any bytes).
  virtual std::optional<std::string> tz_variable() const = 0;
};

const TimeSource& system_time_source();

class RuntimeClock {
 public:
  virtual ~RuntimeClock() = default;
  virtual RuntimeSnapshot snapshot() const = 0;
};

// The clock of the running system (the default source) or of an injected one.
class SystemClock final : public RuntimeClock {
 public:
  SystemClock() : source_(&system_time_source()) {}
  explicit SystemClock(const TimeSource& source) : source_(&source) {}
  RuntimeSnapshot snapshot() const override;

 private:
  const TimeSource* source_;
};

// 2026-03-01T14:05:09Z
std::string format_utc(std::chrono::sys_seconds instant);
// 2026-03-01T15:05:09+01:00 (a zero offset is +00:00, never Z)
std::string format_local(const OffsetDateTime& local);
// +05:30, -03:00, +00:00
std::string format_offset(std::chrono::seconds offset);

// The block (no line feed after its last line). A model that is absent or
// blank after trimming is shown as "not reported".
std::string render_runtime_context(const RuntimeSnapshot& snapshot,
                                   std::optional<std::string_view> model);

// The prompt unchanged when it already holds the marker; otherwise the block
// alone (empty or blank prompt) or the prompt without its trailing white
// space, two line feeds and the block.
std::string append_current_runtime_context(std::string_view prompt,
                                           std::optional<std::string_view> model);
std::string append_current_runtime_context(std::string_view prompt,
                                           std::optional<std::string_view> model,
                                           const RuntimeClock& clock);

}  // namespace tessary_pruv_core::runtime_context
