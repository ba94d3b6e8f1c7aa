// Protection rules: tags ["tessary-pruv-protect", pattern, word...] on the
// caller's repository announcement. Rules are written and shown here; the
// hosting side enforces them.
#include <limits>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/patches_status.hpp"
#include "tessary_pruv_cli/commands/repos.hpp"
#include "tessary_pruv_cli/commands/versions.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_core/git_perms.hpp"
#include "tessary_pruv_sdk/repo.hpp"

namespace tessary_pruv_cli::commands::repos {

using platform::json;
namespace builders = tessary_pruv_sdk::builders;
namespace perms = tessary_pruv_core::git_perms;

namespace {

// Only the first value is checked, so a tag holding just the name counts too and is listed with an
// empty ref.
bool is_protection_tag(const nostr::Tag& tag) { return !tag.values.empty() && tag.values[0] == perms::PROTECT_TAG_NAME; }

// A protection tag of exactly this pattern (compared byte for byte).
bool protects(const nostr::Tag& tag, std::string_view pattern) {
  // Requires at least the name and the pattern, and compares the pattern without normalizing it.
  return tag.values.size() >= 2 && tag.values[0] == perms::PROTECT_TAG_NAME && tag.values[1] == pattern;
}

std::optional<std::string> repo_id_of(const nostr::Event& announcement) {
  // The first d tag that has a value is used; a bare ["d"] is skipped.
  for (const auto& tag : announcement.tags)
    if (tag.values.size() >= 2 && tag.values[0] == "d") return tag.values[1];
  return std::nullopt;
}

}  // namespace

// Values are the tag name, the pattern, an optional `push:<role>`, then the flags in a fixed
// order; pattern "main" with no-force-push and require-patch gives [PROTECT_TAG_NAME, "main",
// "no-force-push", "require-patch"]. The rule is parsed without its name, and a parse failure is a
// user error with no tag built.
CliResult<nostr::Tag> build_protection_tag(std::string_view pattern, std::optional<std::string_view> push_role,
                                           bool no_force_push, bool no_delete, bool require_patch) {
  std::vector<std::string> values{std::string(perms::PROTECT_TAG_NAME), std::string(pattern)};
  if (push_role) values.push_back(fmt::format("push:{}", *push_role));
  if (no_force_push) values.emplace_back("no-force-push");
  if (no_delete) values.emplace_back("no-delete");
  if (require_patch) values.emplace_back("require-patch");
  auto rule = perms::parse_protection_tag(std::span<const std::string>(values).subspan(1));
  if (!rule) return fail(CliError::user(fmt::format("invalid protection rule: {}", rule.error().message())));
  return nostr::Tag(std::move(values));
}

CliResult<json> protection_rules_json(const nostr::Event& announcement) {
  json unknown = json::array();
  json validation_error = nullptr;
  // Every tag is parsed together; warnings feed `unknown_rules`, and a parse failure sets
  // `validation_error` instead of failing, so a broken rule set can still be shown.
  auto parsed = perms::parse_protection_tags(announcement.tags);
  if (parsed)
    for (const auto& word : parsed->warnings) unknown.push_back(word);
  else
    validation_error = parsed.error().message();

  json protections = json::array();
  // The listed rules are the raw tag words from index 2 on, shown even when validation failed.
  for (const auto& tag : announcement.tags) {
    if (!is_protection_tag(tag)) continue;
    json rules = json::array();
    for (std::size_t i = 2; i < tag.values.size(); ++i) rules.push_back(tag.values[i]);
    protections.push_back({{"ref", tag.values.size() >= 2 ? tag.values[1] : std::string()}, {"rules", rules}});
  }
  auto id = repo_id_of(announcement);
  // The d tag is checked only after the rules are gathered, and its absence fails the whole
  // listing.
  if (!id) return fail(CliError::other("repository announcement is missing its d tag"));
  json out = json::object();
  out["protections"] = std::move(protections);
  out["repo_id"] = *id;
  out["unknown_rules"] = std::move(unknown);
  out["validation_error"] = std::move(validation_error);
  return out;
}

CliResult<RepoUpdate> build_updated_repo_announcement(const nostr::Event& current, const ProtectionChange& change) {
  auto id = repo_id_of(current);
  if (!id) return fail(CliError::other("repository announcement is missing its d tag"));

  std::string pattern;
  const auto* replace = std::get_if<ProtectionChange::Replace>(&change.change);
  if (replace) {
    // The replacement must itself be a protection tag with a pattern; with fewer than two values
    // the empty pattern makes `protects` fail, so `values[1]` below is only read when it exists.
    if (!protects(replace->tag, replace->tag.values.size() >= 2 ? replace->tag.values[1] : std::string()))
      return fail(CliError::other("replacement is not a protection tag"));
    pattern = replace->tag.values[1];
  } else {
    pattern = std::get<ProtectionChange::Remove>(change.change).pattern;
    // Removal checks the pattern's syntax here as well, because this function can be called
    // without going through the remove command.
    auto parsed = perms::RefPattern::parse(pattern);
    if (!parsed) return fail(CliError::user(fmt::format("invalid ref pattern: {}", parsed.error().message())));
  }

  // The fetched owner attestation is dropped: signing adds the current one.
  std::vector<nostr::Tag> kept;
  // Auth tags and every existing rule for the same pattern are dropped, and all other tags keep
  // their order, so setting a rule replaces the old one instead of adding a duplicate.
  for (const auto& tag : current.tags)
    if (tag.name() != "auth" && !protects(tag, pattern)) kept.push_back(tag);
  // The replacement goes last, after all kept tags.
  if (replace) kept.push_back(replace->tag);

  // The whole resulting rule set must parse, so an invalid rule anywhere blocks the update, even
  // one this change does not touch.
  if (auto rules = perms::parse_protection_tags(kept); !rules)
    return fail(CliError::other(
        fmt::format("repository contains invalid protection rules; refusing update: {}", rules.error().message())));

  // Above the fetched version: now, or one second after it when it is not
  // older than now, so the rewrite always supersedes what it was built on.
  if (current.created_at == std::numeric_limits<std::int64_t>::max())
    return fail(CliError::other("repository timestamp cannot be advanced"));
  // The description content is carried over unchanged; only the tags differ.
  auto built = builders::build_repo_announcement_with_tags(*id, current.content, std::move(kept));
  if (!built) return fail(CliError::other(fmt::format("failed to build repository update: {}", built.error().message())));
  return RepoUpdate{std::move(*built), replacement_created_at(current.created_at)};
}

CliResult<void> cmd_protect_list(const TessaryPruvClient& client, std::string_view id, Io io) {
  auto current = current_repo(client, id);
  if (!current) return fail(current.error());
  auto document = protection_rules_json(*current);
  if (!document) return fail(document.error());
  git_status::print_line(io, platform::dump(*document));
  return {};
}

CliResult<void> cmd_protect_set(const TessaryPruvClient& client, const ReposProtectCmd::Set& args, Io io) {
  std::optional<std::string_view> role;
  // The push role enum is turned into its text form for the tag.
  if (args.push) role = to_string(*args.push);
  // The rule is built and checked before any fetch, so bad options never cause a relay query.
  auto tag = build_protection_tag(args.ref_pattern, role, args.no_force_push, args.no_delete, args.require_patch);
  if (!tag) return fail(tag.error());
  auto current = current_repo(client, args.id);
  if (!current) return fail(current.error());
  auto update = build_updated_repo_announcement(*current, ProtectionChange{ProtectionChange::Replace{std::move(*tag)}});
  if (!update) return fail(update.error());
  return submit_repo_update(client, *update, io);
}

CliResult<void> cmd_protect_remove(const TessaryPruvClient& client, std::string_view id, std::string_view ref_pattern,
                                   Io io) {
  // The pattern is checked before the fetch, so a malformed one fails without a relay query.
  if (auto parsed = perms::RefPattern::parse(ref_pattern); !parsed)
    return fail(CliError::user(fmt::format("invalid ref pattern: {}", parsed.error().message())));
  auto current = current_repo(client, id);
  if (!current) return fail(current.error());
  // Exact pattern match; without this check, removing a rule that does not exist would republish
  // an unchanged announcement instead of reporting not found.
  bool found = std::any_of(current->tags.begin(), current->tags.end(),
                           [&](const nostr::Tag& tag) { return protects(tag, ref_pattern); });
  if (!found)
    return fail(CliError::not_found(fmt::format("repository {} has no protection rule for {}", validate::quoted(id),
                                                validate::quoted(ref_pattern))));
  auto update =
      build_updated_repo_announcement(*current, ProtectionChange{ProtectionChange::Remove{std::string(ref_pattern)}});
  if (!update) return fail(update.error());
  return submit_repo_update(client, *update, io);
}

}  // namespace tessary_pruv_cli::commands::repos
