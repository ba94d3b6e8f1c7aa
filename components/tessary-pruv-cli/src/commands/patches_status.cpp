/*
 * Provides the helpers shared by the patch and pull-request commands. These include size-capped
 * reading from stdin or files, status word parsing, the status event flow, publishing, and
 * repository-scoped listing. run_status_flow checks the root event id and status word before
 * calling read_context, so stdin is not consumed when those are bad. Every publishing path ends in
 * publish, which signs and submits the built event and prints the answer as one line.
 */
#include "tessary_pruv_cli/commands/patches_status.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/git.hpp"

namespace tessary_pruv_cli::commands::git_status {

using platform::json;
namespace builders = tessary_pruv_sdk::builders;

namespace {

enum class ReadFault { None, Io, TooLarge };

// Reads at most cap + 1 bytes, so that an endless or huge source is cut
// off after the cap instead of being held whole.
ReadFault read_capped(std::istream& in, std::size_t cap, std::string& out) {
  out.clear();
  char buffer[16384];
  // The loop stops once more than `cap` bytes are held. With cap 10, the first read asks for 11
  // bytes; receiving all 11 means the input is too large, while receiving 5 means the input ended.
  while (out.size() <= cap) {
    // `want` never lets the buffer grow past cap + 1 bytes.
    std::size_t want = std::min(sizeof buffer, cap + 1 - out.size());
    in.read(buffer, static_cast<std::streamsize>(want));
    auto got = static_cast<std::size_t>(in.gcount());
    out.append(buffer, got);
    // Only badbit counts as a read error; the eof and fail bits set by a short final read are
    // normal.
    if (in.bad()) return ReadFault::Io;
    if (got < want) break;  // end of input
  }
  return out.size() > cap ? ReadFault::TooLarge : ReadFault::None;
}

CliResult<std::string> read_stdin(Io io, std::size_t cap) {
  std::string text;
  switch (read_capped(io.in, cap, text)) {
    case ReadFault::Io: return fail(CliError::other("failed to read stdin: read error"));
    case ReadFault::TooLarge:
      return fail(CliError::other(fmt::format("failed to read stdin: input exceeds {} bytes", cap)));
    case ReadFault::None: break;
  }
  // UTF-8 is checked only after a complete, in-cap read.
  if (!validate::is_valid_utf8(text))
    return fail(CliError::other("failed to read stdin: stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

// "-" means stdin; any other value is used literally as the text, not as a path.
CliResult<std::string> read_or_stdin(std::string_view value, Io io, std::size_t cap) {
  if (value == "-") return read_stdin(io, cap);
  return std::string(value);
}

// "-" means stdin; otherwise `path` names a file. Errors are user errors that quote the path.
CliResult<std::string> read_file_or_stdin(std::string_view path, Io io, std::size_t cap) {
  if (path == "-") return read_stdin(io, cap);
  auto failure = [&](std::string_view reason) {
    return fail(CliError::user(fmt::format("failed to read {}: {}", validate::quoted(path), reason)));
  };
  std::error_code ec;
  std::filesystem::path p{std::string(path)};
  // A directory is reported with this fixed message. `ec` absorbs stat errors, so a missing file
  // falls through to the open failure below.
  if (std::filesystem::is_directory(p, ec)) return failure("Is a directory (os error 21)");
  std::ifstream file(p, std::ios::binary);
  if (!file) {
    // errno is captured right after the failed open and reported as its strerror text and number.
    int err = errno;
    return failure(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  std::string text;
  switch (read_capped(file, cap, text)) {
    case ReadFault::Io: return failure("read error");
    case ReadFault::TooLarge: return failure(fmt::format("file exceeds {} bytes", cap));
    case ReadFault::None: break;
  }
  if (!validate::is_valid_utf8(text)) return failure("stream did not contain valid UTF-8");
  return text;
}

// Giving both flags is an error, and giving neither yields an empty body.
CliResult<std::string> read_optional_body(const std::optional<std::string>& body,
                                          const std::optional<std::string>& body_file, Io io) {
  if (body && body_file) return fail(CliError::user("--body and --body-file are mutually exclusive"));
  if (body) return read_or_stdin(*body, io);
  if (body_file) return read_file_or_stdin(*body_file, io);
  return std::string();
}

// Returns an index into the status table in run_status_flow; "merged" and "resolved" both map to
// 1. Matching is case-sensitive.
CliResult<int> parse_status(std::string_view word) {
  if (word == "open") return 0;
  if (word == "merged" || word == "resolved") return 1;
  if (word == "closed") return 2;
  if (word == "draft") return 3;
  return fail(CliError::user(
      fmt::format("invalid status '{}' — expected one of: open, merged, resolved, closed, draft", word)));
}

void print_line(Io io, std::string_view text) {
  io.out << text << '\n';
  io.out.flush();
}

CliResult<void> run_status_flow(const TessaryPruvClient& client, const StatusRequest& request, Io io) {
  if (auto ok = validate::validate_hex64(request.root_event); !ok) return fail(ok.error());
  auto index = parse_status(request.status);
  if (!index) return fail(index.error());
  std::string context;
  if (request.read_context) {
    auto text = request.read_context();
    if (!text) return fail(text.error());
    context = std::move(*text);
  }

  builders::GitStatusMeta meta;
  meta.root_event = request.root_event;
  meta.accepted_revision_root = request.accepted_revision_root;
  // Owner and id are all or nothing; one without the other fails.
  if (request.repo_owner.has_value() != request.repo_id.has_value())
    return fail(CliError::user("--repo-owner and --repo-id must be given together"));
  if (request.repo_owner) {
    if (auto ok = validate::validate_hex64(*request.repo_owner); !ok) return fail(ok.error());
    if (auto ok = validate::validate_repo_id(*request.repo_id); !ok) return fail(ok.error());
    meta.repo = builders::GitRepoCoord{*request.repo_owner, *request.repo_id};
    // The repository owner is tagged as the first recipient.
    meta.recipients.push_back(*request.repo_owner);
  }
  // A recipient typed twice, or equal to the owner as typed, is tagged once.
  for (const auto& to : request.to) {
    if (auto ok = validate::validate_hex64(to); !ok) return fail(ok.error());
    bool seen = false;
    // Duplicates are found by exact string comparison. With owner A and --to A B B, the recipients
    // are [A, B].
    for (const auto& r : meta.recipients) seen = seen || r == to;
    if (!seen) meta.recipients.push_back(to);
  }
  // Each applied-patch reference is parsed by the SDK as given.
  for (const auto& q : request.applied_patches) meta.applied_patches.push_back(builders::GitAppliedPatchRef::parse(q));
  meta.euc = request.euc;
  meta.merge_commit = request.merge_commit;
  meta.applied_as_commits = request.applied_as_commits;

  // The order must match parse_status: index 1 ("merged" or "resolved") selects Applied.
  static constexpr builders::GitStatus kStatuses[] = {builders::GitStatus::Open, builders::GitStatus::Applied,
                                                      builders::GitStatus::Closed, builders::GitStatus::Draft};
  return publish(client, builders::build_git_status(kStatuses[*index], context, meta), io);
}

CliResult<void> publish(const TessaryPruvClient& client, builders::BuildResult built, Io io) {
  // A builder failure is converted with sdk_err before anything is signed.
  if (!built) return fail(validate::sdk_err(built.error()));
  auto answer = sign_and_submit(client, std::move(*built));
  if (!answer) return fail(answer.error());
  print_line(io, *answer);
  return {};
}

CliResult<void> list_repo_events(const TessaryPruvClient& client, std::uint16_t kind, const RepoListing& listing,
                                 Io io) {
  if (auto ok = validate::validate_hex64(listing.repo_owner); !ok) return fail(ok.error());
  if (auto ok = validate::validate_repo_id(listing.repo_id); !ok) return fail(ok.error());
  // The filter matches the given kind and an `a` tag built from the already validated owner and
  // id.
  json filter = {{"kinds", json::array({kind})},
                 {"#a", json::array({fmt::format("30617:{}:{}", listing.repo_owner, listing.repo_id)})}};
  if (listing.author) {
    if (auto ok = validate::validate_hex64(*listing.author); !ok) return fail(ok.error());
    filter["authors"] = json::array({*listing.author});
  }
  // Optional author, label and limit each add one more filter field.
  if (listing.label) filter["#t"] = json::array({*listing.label});
  if (listing.limit) filter["limit"] = *listing.limit;
  auto answer = client.query_multi({filter});
  if (!answer) return fail(answer.error());
  // The relay answer is printed unchanged.
  print_line(io, *answer);
  return {};
}

}  // namespace tessary_pruv_cli::commands::git_status
