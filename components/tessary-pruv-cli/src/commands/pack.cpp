/*
 * Implements the pack `validate` and `inspect` commands. Both first require the path to be an
 * existing directory and then pass it to the persona library. validate writes each issue to the
 * error stream and fails if any issue is an error. inspect resolves the pack and writes a text
 * summary of every persona in one write. format_decimal renders numbers such as temperatures as
 * plain decimals without an exponent, and dispatch chooses the command from the variant.
 */
#include "tessary_pruv_cli/commands/pack.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "tessary_pruv_persona/resolve.hpp"
#include "tessary_pruv_persona/validate.hpp"

namespace tessary_pruv_cli::commands::pack {
namespace {

namespace persona = tessary_pruv_persona;

// The path must name an existing directory (symbolic links followed).
CliResult<void> check_path(std::string_view path) {
  struct stat info {};
  std::string p(path);
  // stat follows symbolic links, and any stat failure is reported as "path does not exist".
  if (::stat(p.c_str(), &info) != 0) return fail(CliError::user(fmt::format("path does not exist: {}", path)));
  if (!S_ISDIR(info.st_mode)) return fail(CliError::user(fmt::format("not a directory: {}", path)));
  return {};
}

// UTF-8 continuation bytes have the top bits 10.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points by counting only the bytes that are not continuation bytes, so "é" (two
// bytes) counts as 1.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// At most 80 characters shown whole; longer prompts as their first 77
// characters and "..."; line feeds shown as blanks.
std::string prompt_preview(std::string_view prompt) {
  std::string out;
  // The 80 limit is measured in code points, not bytes.
  if (char_count(prompt) <= 80) {
    out = prompt;
  } else {
    std::size_t i = 0, seen = 0;
    for (; i < prompt.size(); ++i) {
      if (!is_continuation(prompt[i])) {
        // The loop stops at the lead byte of the 78th character, so `i` is the byte length of the
        // first 77 characters including their continuation bytes. Adding "..." makes 80.
        if (seen == 77) break;
        ++seen;
      }
    }
    out = std::string(prompt.substr(0, i)) + "...";
  }
  // Line feeds are replaced after truncation; carriage returns are left as they are.
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

// A keyword in double quotes with the usual escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // C1 control characters.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          // The second byte of the C1 pair has already been shown, so it is skipped.
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// An empty list gives an empty string; the separator only goes between items.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// Optional fields appear only when set, while the name, display name, description, reply flags and
// prompt line always appear. Triggers are joined with " + ", for example `Triggers: mentions +
// keywords ["deploy"]`.
void describe_persona(const persona::ResolvedPersona& p, std::string& out) {
  out += fmt::format("  {}\n", p.name);
  out += fmt::format("    Display: {}\n", p.display_name);
  out += fmt::format("    Description: {}\n", p.description);
  if (p.model) out += fmt::format("    Model: {}\n", *p.model);
  if (p.temperature) out += fmt::format("    Temperature: {}\n", format_decimal(*p.temperature));
  if (p.max_context_tokens) out += fmt::format("    Max context tokens: {}\n", *p.max_context_tokens);
  if (!p.subscribe.empty()) out += fmt::format("    Subscribe: {}\n", join(p.subscribe, ", "));
  std::vector<std::string> triggers;
  if (p.triggers.mentions) triggers.push_back("mentions");
  if (!p.triggers.keywords.empty()) {
    std::vector<std::string> words;
    for (const auto& k : p.triggers.keywords) words.push_back(debug_quoted(k));
    triggers.push_back(fmt::format("keywords [{}]", join(words, ", ")));
  }
  if (p.triggers.all_messages) triggers.push_back("all_messages");
  if (!triggers.empty()) out += fmt::format("    Triggers: {}\n", join(triggers, " + "));
  out += fmt::format("    Thread replies: {}\n", p.thread_replies);
  out += fmt::format("    Broadcast replies: {}\n", p.broadcast_replies);
  // Only the number of MCP servers is shown, not their settings.
  if (!p.mcp_servers.empty()) out += fmt::format("    MCP servers: {}\n", p.mcp_servers.size());
  if (!p.skills.empty()) out += fmt::format("    Skills: {}\n", join(p.skills, ", "));
  if (p.avatar) out += fmt::format("    Avatar: {}\n", *p.avatar);
  out += fmt::format("    System prompt: {} chars ({})\n", char_count(p.prompt),
                     prompt_preview(p.prompt));
  if (!p.env.empty()) {
    std::vector<std::string> pairs;
    // Environment values are printed as given.
    for (const auto& [name, value] : p.env) pairs.push_back(name + "=" + value);
    out += fmt::format("    Env vars: {}\n", join(pairs, ", "));
  }
  out += "\n";
}

}  // namespace

// Takes the shortest round-trip digits from scientific to_chars and places the decimal point
// itself. For 0.7, "7e-01" gives digits "7" and point 0, so "0.7". For 1500.0, "1.5e+03" gives
// digits "15" and point 4, so "1500". For 12.5, "1.25e+01" gives point 2 of 3 digits, so "12.5".
std::string format_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  // Scientific form without a precision yields the shortest digit string that reads back to the
  // same double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = sci.starts_with('-');
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // Zero gives digits "0" and prints as "0", and negative zero prints as "-0".
  if (digits == "0") return out + "0";
  if (point <= 0) {
    // When the point falls before the first digit, leading zeros are inserted: 0.005 is "5e-03",
    // point -2, giving "0.005".
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// All issues go to `err` before the verdict. With errors, a user error is returned and nothing is
// written to `out`. With only warnings, the result is "Valid (with warnings).".
CliResult<void> cmd_validate(std::string_view path, std::ostream& out, std::ostream& err) {
  if (auto checked = check_path(path); !checked) return checked;
  persona::ValidationReport report = persona::validate_pack(std::string(path));
  std::string lines;
  for (const auto& issue : report.issues)
    lines += fmt::format("{}{}\n",
                         issue.kind == persona::ValidationIssue::Kind::Error ? "  ERROR: " : "  WARN:  ",
                         issue.message);
  err << lines << std::flush;
  if (report.has_errors()) return fail(CliError::user("Validation failed."));
  out << (report.has_warnings() ? "Valid (with warnings).\n" : "Valid.\n") << std::flush;
  return {};
}

CliResult<void> cmd_validate(std::string_view path) { return cmd_validate(path, std::cout, std::cerr); }

// The whole report is built before writing, so a resolution failure leaves `out` untouched.
CliResult<void> cmd_inspect(std::string_view path, std::ostream& out) {
  if (auto checked = check_path(path); !checked) return checked;
  auto pack = persona::resolve_pack(std::string(path));
  if (!pack)
    return fail(CliError::other(fmt::format("failed to resolve pack: {}", pack.error().message())));
  std::string text = fmt::format("Pack: {} ({})\nVersion: {}\nPersonas: {}\n\n", pack->name, pack->id,
                                 pack->version, pack->personas.size());
  for (const auto& p : pack->personas) describe_persona(p, text);
  out << text << std::flush;
  return {};
}

CliResult<void> cmd_inspect(std::string_view path) { return cmd_inspect(path, std::cout); }

// Any command that is not Validate is treated as Inspect.
CliResult<void> dispatch(const tessary_pruv_cli::PackCmd& cmd, std::ostream& out, std::ostream& err) {
  if (const auto* v = std::get_if<tessary_pruv_cli::PackCmd::Validate>(&cmd.cmd))
    return cmd_validate(v->path, out, err);
  return cmd_inspect(std::get<tessary_pruv_cli::PackCmd::Inspect>(cmd.cmd).path, out);
}

CliResult<void> dispatch(const tessary_pruv_cli::PackCmd& cmd) {
  return dispatch(cmd, std::cout, std::cerr);
}

}  // namespace tessary_pruv_cli::commands::pack
