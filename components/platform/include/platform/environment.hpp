#pragma once
// The environment as a value passed down: library code reads variables
// through an Environment it is given, never from the process directly, so a
// test or an embedding program decides what it sees.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The environment a program reads and hands to its children. The process
// environment is one implementation; tests and in-process callers can pass
// their own.
class Environment {
 public:
  virtual ~Environment() = default;
  // The raw value (any bytes), or nothing when the variable is unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Overwrites the stored value with zeros, then removes the variable.
  virtual void wipe_and_remove(std::string_view name) = 0;
  // Every variable as "NAME=value".
  virtual std::vector<std::string> entries() const = 0;
};

// The process environment (getenv/unsetenv on environ).
Environment& process_environment();

// An environment held in a map; for tests and embedded callers.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override;
  void wipe_and_remove(std::string_view name) override;
  std::vector<std::string> entries() const override;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The entries of `env` whose name is one of `names` or begins with one of
// `prefixes`, in the order `env` lists them.
std::vector<std::string> filter_environment(const Environment& env,
                                            const std::vector<std::string_view>& names,
                                            const std::vector<std::string_view>& prefixes);

}  // namespace platform
