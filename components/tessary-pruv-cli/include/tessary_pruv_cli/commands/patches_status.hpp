#pragma once
// What the pull-request, patch and issue groups share: publishing a built
// event, the listing of a repository's events, the status flow that
// publishes a status event (kinds 1630-1633) for a root event, the status
// words, the optional body reader, and bounded reading of texts that come
// from standard input or a file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_cli::commands::git_status {

// Largest text read from standard input or a file. Every event content is
// far smaller (64 KiB at most), so anything bigger is refused while it is
// read, and the builders still name the exact size of a text up to here.
inline constexpr std::size_t MAX_INPUT_BYTES = 1024 * 1024;

// "-" reads standard input (UTF-8, at most `cap` bytes); any other value is
// the text itself.
CliResult<std::string> read_or_stdin(std::string_view value, Io io, std::size_t cap = MAX_INPUT_BYTES);
// "-" reads standard input; any other value is a path whose whole file
// (UTF-8, at most `cap` bytes) is read.
CliResult<std::string> read_file_or_stdin(std::string_view path, Io io, std::size_t cap = MAX_INPUT_BYTES);

// Body text from --body (or standard input for "-") or --body-file; empty
// when neither is given.
CliResult<std::string> read_optional_body(const std::optional<std::string>& body,
                                          const std::optional<std::string>& body_file, Io io);

// "open" 0, "merged"/"resolved" 1, "closed" 2, "draft" 3 (exact words).
CliResult<int> parse_status(std::string_view word);

struct StatusRequest {
  std::string root_event;
  std::string status;
  // Reads the context text; runs after the status word is mapped.
  std::function<CliResult<std::string>()> read_context;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_id;
  std::optional<std::string> euc;
  std::optional<std::string> accepted_revision_root;
  std::vector<std::string> to;
  std::vector<std::string> applied_patches;  // "<id>[:<relay>[:<pubkey>]]"
  std::optional<std::string> merge_commit;
  std::vector<std::string> applied_as_commits;
};

// Checks, builds, signs and submits the status event; prints the relay's
// answer as received.
CliResult<void> run_status_flow(const TessaryPruvClient& client, const StatusRequest& request, Io io);

// Prints the answer text and a line feed.
void print_line(Io io, std::string_view text);

// Signs and submits a built event; prints the relay's answer as received.
CliResult<void> publish(const TessaryPruvClient& client, tessary_pruv_sdk::builders::BuildResult built, Io io);

// The filter of a listing of one repository's events of one kind.
struct RepoListing {
  std::string repo_owner;
  std::string repo_id;
  std::optional<std::string> author;
  std::optional<std::string> label;
  std::optional<std::uint32_t> limit;
};

// Queries the repository's events of `kind` and prints the relay's answer.
// The coordinate goes out as typed; only events carry the owner in lower case.
CliResult<void> list_repo_events(const TessaryPruvClient& client, std::uint16_t kind, const RepoListing& listing,
                                 Io io);

}  // namespace tessary_pruv_cli::commands::git_status
