#pragma once
// Helpers of the configuration tests: parsing with a private environment and
// capturing the configuration log.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/run_sync.hpp"
#include "tessary_pruv_acp/config/config.hpp"
#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/config/options.hpp"

namespace config_test {

using namespace tessary_pruv_acp::config;
namespace logging = tessary_pruv_acp::logging;

// A valid secret key (the scalar 1) and its public key.
inline const std::string kKey = "0000000000000000000000000000000000000000000000000000000000000001";
inline const std::string kPub = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

using Env = std::map<std::string, std::string, std::less<>>;

inline std::variant<CliArgs, CliExit> parse(std::vector<std::string> args, Env env = {}) {
  args.insert(args.begin(), "/usr/bin/tessary-acp");
  platform::MapEnvironment e(std::move(env));
  return parse_cli_args(args, e);
}

// Parses with the key in the environment.
inline std::variant<CliArgs, CliExit> parse_keyed(std::vector<std::string> args, Env env = {}) {
  env.emplace("TESSARY_PRUV_PRIVATE_KEY", kKey);
  return parse(std::move(args), std::move(env));
}

// Collects the records the log filter admits while alive.
class LogCapture {
 public:
  LogCapture() {
    logging::set_filter(logging::kDefaultLogFilter);
    previous_ = logging::set_extra_sink([this](const logging::Record& r) { records_.push_back(r); });
  }
  ~LogCapture() { logging::set_extra_sink(previous_); }
  const std::vector<logging::Record>& records() const { return records_; }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }

 private:
  std::vector<logging::Record> records_;
  logging::Sink previous_;
};

}  // namespace config_test
