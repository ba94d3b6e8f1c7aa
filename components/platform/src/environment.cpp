/*
 * Implements the Environment interface twice: over the real process environment through getenv,
 * unsetenv and environ, and over an in-memory map. Both can overwrite a value with zeros before
 * removing it. filter_environment keeps only the name=value entries whose name equals one of the
 * given names or starts with one of the prefixes, in the order entries() returns them.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <cstring>

// Declared here because the standard headers need not declare it.
extern char** environ;

namespace platform {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // Copied into a std::string because a string_view need not be NUL-terminated, as getenv
    // requires.
    std::string key(name);
    const char* value = ::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  void wipe_and_remove(std::string_view name) override {
    std::string key(name);
    // The writes go through a volatile pointer so the compiler cannot drop stores to memory that
    // is about to be released.
    if (char* value = ::getenv(key.c_str())) {
      // The bytes live in the environment block; clear them before the entry
      // is dropped so the secret does not linger in memory.
      volatile char* p = value;
      while (*p != '\0') *p++ = '\0';
    }
    ::unsetenv(key.c_str());
  }

  std::vector<std::string> entries() const override {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      // Only entries holding '=' are returned, so every entry can be split into name and value.
      if (std::strchr(*e, '=') != nullptr) out.emplace_back(*e);
    }
    return out;
  }
};

}  // namespace

Environment& process_environment() {
  static ProcessEnvironment env;
  return env;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void MapEnvironment::wipe_and_remove(std::string_view name) {
  auto it = vars_.find(name);
  if (it == vars_.end()) return;
  // The value's bytes are zeroed before erase releases the string.
  volatile char* p = it->second.data();
  for (std::size_t i = 0; i < it->second.size(); ++i) p[i] = '\0';
  vars_.erase(it);
}

std::vector<std::string> MapEnvironment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> filter_environment(const Environment& env,
                                            const std::vector<std::string_view>& names,
                                            const std::vector<std::string_view>& prefixes) {
  std::vector<std::string> out;
  for (auto& entry : env.entries()) {
    // The name is the text before the first '='; for example, "A=b=c" gives "A", and the value may
    // hold further '=' signs.
    std::string_view name(entry.data(), entry.find('='));
    bool keep = false;
    for (auto n : names) keep = keep || name == n;
    // For example, the prefix "LC_" keeps "LC_ALL=C".
    for (auto p : prefixes) keep = keep || name.starts_with(p);
    // Moves the string out of the temporary vector returned by entries().
    if (keep) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace platform
