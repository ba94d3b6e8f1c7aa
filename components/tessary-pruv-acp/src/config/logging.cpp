/*
 * Starts the platform logger on stdout, filtered by the log filter environment variable or by the
 * default filter when it is unset.
 */
#include "tessary_pruv_acp/config/logging.hpp"

#include "platform/run_sync.hpp"

namespace tessary_pruv_acp::logging {

void init(const platform::Environment& env) {
  platform::log::init({.stream = platform::log::Stream::Stdout,
                       .filter = env.get(kLogFilterVar),
                       .fallback_filter = kDefaultLogFilter,
                       .default_target = kTargetMain});
}

}  // namespace tessary_pruv_acp::logging
