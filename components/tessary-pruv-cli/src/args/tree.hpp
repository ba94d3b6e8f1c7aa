#pragma once
// Shared pieces of the command tree: value readers, the option builder `Sub`
// and the `Tree` that collects every subcommand's record. Only the files
// under src/args/ include this (it pulls in CLI11).
#include <CLI/CLI.hpp>

#include <charconv>
#include <functional>
#include <limits>
#include <memory>

#include "nostr/util.hpp"
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/help_texts.hpp"

namespace tessary_pruv_cli::cli_tree {

// ---- value readers -------------------------------------------------------

// Plain decimal only: no base prefixes, no sign for unsigned types, no
// wrap-around. CLI11's own integer reader accepts octal and hex and lets
// "-1" wrap for 64-bit unsigned values, so numbers are read here.
template <class T>
std::optional<T> parse_decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if constexpr (std::is_unsigned_v<T>) {
    if (*begin == '+' || *begin == '-') return std::nullopt;
  } else if (*begin == '+') {
    return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

template <class T>
const char* range_text() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "an integer from 0 to 65535";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "an integer from 0 to 4294967295";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "an integer from 0 to 18446744073709551615";
  return "a signed 64-bit integer";
}

inline std::string display(const std::string& name, const std::string& value_name) {
  return name + " <" + value_name + ">";
}

[[noreturn]] inline void invalid_value(const std::string& value, const std::string& option,
                                const std::string& expected) {
  throw CLI::ValidationError("invalid value '" + value + "' for '" + option + "': " + expected);
}

// One builder per subcommand keeps the definitions short and uniform.
class Sub {
 public:
  explicit Sub(CLI::App* app) : app_(app) {}
  CLI::App* app() const { return app_; }

  CLI::Option* text(const std::string& name, std::string& field, const std::string& value_name,
                    const std::string& help, bool required = true) {
    auto* opt = app_->add_option_function<std::string>(
        name, [&field](const std::string& v) { field = v; }, help);
    opt->type_name(value_name);
    if (required) opt->required();
    return opt;
  }
  CLI::Option* text(const std::string& name, std::optional<std::string>& field,
                    const std::string& value_name, const std::string& help) {
    auto* opt = app_->add_option_function<std::string>(
        name, [&field](const std::string& v) { field = v; }, help);
    opt->type_name(value_name);
    return opt;
  }
  CLI::Option* texts(const std::string& name, std::vector<std::string>& field,
                     const std::string& value_name, const std::string& help) {
    auto* opt = app_->add_option(name, field, help);
    opt->type_name(value_name)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    opt->expected(1)->allow_extra_args(false);
    return opt;
  }
  template <class T>
  CLI::Option* number(const std::string& name, std::optional<T>& field,
                      const std::string& value_name, const std::string& help) {
    auto* opt = app_->add_option_function<std::string>(
        name,
        [&field, shown = display(name, value_name)](const std::string& v) {
          auto n = parse_decimal<T>(v);
          if (!n) invalid_value(v, shown, std::string("expected ") + range_text<T>());
          field = *n;
        },
        help);
    opt->type_name(value_name);
    return opt;
  }
  template <class T>
  CLI::Option* number(const std::string& name, T& field, const std::string& value_name,
                      const std::string& help) {
    auto* opt = app_->add_option_function<std::string>(
        name,
        [&field, shown = display(name, value_name)](const std::string& v) {
          auto n = parse_decimal<T>(v);
          if (!n) invalid_value(v, shown, std::string("expected ") + range_text<T>());
          field = *n;
        },
        help);
    opt->type_name(value_name);
    return opt;
  }
  CLI::Option* flag(const std::string& name, bool& field, const std::string& help) {
    return app_->add_flag(name, field, help);
  }
  template <class E>
  CLI::Option* choice(const std::string& name, std::optional<E>& field, const std::string& value_name,
                      const std::string& help, std::vector<std::pair<std::string, E>> values) {
    std::string listing;
    for (const auto& [word, _] : values) listing += (listing.empty() ? "" : ", ") + word;
    auto* opt = app_->add_option_function<std::string>(
        name,
        [&field, values, listing, shown = display(name, value_name)](const std::string& v) {
          for (const auto& [word, value] : values)
            if (v == word) {
              field = value;
              return;
            }
          invalid_value(v, shown, "[possible values: " + listing + "]");
        },
        help + " [possible values: " + listing + "]");
    opt->type_name(value_name);
    return opt;
  }

 private:
  CLI::App* app_;
};

inline CLI::App* group(CLI::App& app, const std::string& name, const std::string& help) {
  auto* g = app.add_subcommand(name, help);
  g->require_subcommand(1);
  return g;
}

inline Sub sub(CLI::App* group, const std::string& name, const std::string& about,
        const std::string& examples = "") {
  auto* s = group->add_subcommand(name, about);
  if (!examples.empty()) s->footer(examples);
  return Sub(s);
}

inline const std::vector<std::pair<std::string, ChannelVisibility>> kVisibilities = {
    {"open", ChannelVisibility::Open}, {"private", ChannelVisibility::Private}};
inline const std::vector<std::pair<std::string, ChannelType>> kChannelTypes = {
    {"stream", ChannelType::Stream}, {"forum", ChannelType::Forum}};

// ---- the whole tree, with storage for every subcommand's values ---------

struct Tree {
  CLI::App app;
  Cli cli;
  std::optional<std::string> relay_flag, key_flag, tag_flag;
  std::optional<OutputFormat> format_flag;

  // Each subcommand's record, filled while parsing; the chosen one is moved
  // into Cli::cmd afterwards.
  std::vector<std::pair<CLI::App*, std::function<Cmd()>>> readers;
  std::vector<std::function<void()>> post_checks;  // presence rules CLI11 cannot say
  // Longer help texts that `--help` shows in place of a subcommand's about
  // and of an option's help.
  std::vector<std::pair<CLI::App*, std::string>> long_abouts;
  std::vector<std::pair<CLI::Option*, std::string>> long_option_helps;
  CLI::App* help_cmd = nullptr;
  // When set, only this group gets its subcommands (none when empty); the
  // others are listed by name and description alone. Building every group costs more than the
  // rest of a short command's run, and a parse never enters two groups.
  std::optional<std::string> only;

  // The group's node, or nullptr when its subcommands are not wanted.
  CLI::App* open_group(const std::string& name, const std::string& help) {
    auto* g = group(app, name, help);
    return !only || *only == name ? g : nullptr;
  }

  template <class Group, class Alt>
  void reader(Sub s, std::shared_ptr<Alt> record) {
    readers.emplace_back(s.app(), [record] { return Cmd{Group{std::move(*record)}}; });
  }

  explicit Tree(const std::string& program_name, std::optional<std::string> only_group = std::nullopt);
  void add_channels();
  void add_messages();
  void add_small_groups();
  void add_moderation();
  void add_pack();
};

// Groups whose definitions live in files of their own (src/args/<group>_args.cpp).
void add_agents_group(Tree& tree);
void add_emoji_group(Tree& tree);
void add_users_group(Tree& tree);
void add_workflows_group(Tree& tree);
void add_social_group(Tree& tree);
void add_notes_group(Tree& tree);
void add_repos_group(Tree& tree);
void add_patches_group(Tree& tree);
void add_issues_group(Tree& tree);
void add_pr_group(Tree& tree);
void add_mem_group(Tree& tree);



// A required option whose value must be one of `words`.
inline CLI::Option* word_choice(Sub& s, const std::string& name, std::string& field, const std::string& value_name,
                         const std::string& help, const std::vector<std::string>& words) {
  std::string listing;
  for (const auto& w : words) listing += (listing.empty() ? "" : ", ") + w;
  auto* opt = s.app()->add_option_function<std::string>(
      name,
      [&field, words, listing, shown = display(name, value_name)](const std::string& v) {
        for (const auto& w : words)
          if (v == w) {
            field = v;
            return;
          }
        invalid_value(v, shown, "[possible values: " + listing + "]");
      },
      help + " [possible values: " + listing + "]");
  opt->type_name(value_name)->required();
  return opt;
}

// `alias` fills the same field as `main` without being listed in the help;
// giving it counts as giving `main`, so `main` may stay required.
inline void hidden_alias(Sub& s, CLI::Option* main, const std::string& alias, std::string& field,
                  const std::string& value_name) {
  auto* opt = s.app()->add_option_function<std::string>(
      alias,
      [&field, main, shown = display(main->get_name(), value_name)](const std::string& v) {
        // Both names are one option: giving it twice is refused.
        if (main->count() > 0) throw CLI::ValidationError("the argument '" + shown + "' cannot be used multiple times");
        field = v;
        main->add_result(v);
      },
      "");
  opt->type_name(value_name)->group("");
}

}  // namespace tessary_pruv_cli::cli_tree
