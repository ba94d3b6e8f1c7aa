/*
 * Adapts the REST relay client to the pool's RelayResult type, mapping every relay error to a
 * RelayFailure through relay_failure.
 */
#include "tessary_pruv_acp/pool/rest_access.hpp"

#include <regex>

namespace tessary_pruv_acp::pool {

RelayFailure relay_failure(const relay::RelayError& error) {
  static const std::regex status(R"(returned HTTP ([0-9]{3}))");
  std::smatch m;
  const std::string& detail = error.detail();
  // Only HTTP errors whose detail contains "returned HTTP" and a status below 500 count as
  // Refused. The three digits compare as text, so "404" < "500" is Refused and "503" is NoAnswer.
  // Every other error is NoAnswer.
  const bool answered = error.kind() == relay::RelayError::Kind::Http && std::regex_search(detail, m, status) &&
                        m[1].str() < "500";
  return {answered ? RelayFailure::Kind::Refused : RelayFailure::Kind::NoAnswer, error.message()};
}

platform::async::Task<RelayResult<platform::json>> RestRelayAccess::query(platform::json filters) {
  auto answer = co_await rest_.query(std::move(filters));
  if (!answer) co_return std::unexpected(relay_failure(answer.error()));
  co_return std::move(*answer);
}

platform::async::Task<RelayResult<platform::json>> RestRelayAccess::submit_event(nostr::Event event) {
  auto answer = co_await rest_.submit_event(std::move(event));
  if (!answer) co_return std::unexpected(relay_failure(answer.error()));
  co_return std::move(*answer);
}

}  // namespace tessary_pruv_acp::pool
