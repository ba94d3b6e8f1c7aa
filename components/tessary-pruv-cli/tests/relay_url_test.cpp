// The relay URL is checked once at start-up, before any key or request.
#include <gtest/gtest.h>

#include "cli_runner.hpp"

namespace tessary_pruv_cli::cli_test {
namespace {

TEST(RelayUrl, QueryFragmentAndCredentialsAreRefusedAtStartUp) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:1/x?q=1#f", "relay URL must not carry a query or fragment"},
      {"wss://relay.example#f", "relay URL must not carry a query or fragment"},
      {"wss://agent:secret@relay.example", "relay URL must not carry a user name or password"},
  };
  for (const auto& [url, message] : cases) {
    auto r = run_cli({"--relay", url, "channels", "list"}, {{"TESSARY_PRUV_PRIVATE_KEY", std::string(63, '0') + "1"}});
    EXPECT_EQ(r.code, 1) << url;
    EXPECT_EQ(r.message(), message) << url;
    EXPECT_EQ(r.err.find("secret"), std::string::npos);  // the password is never echoed
  }
}

}  // namespace
}  // namespace tessary_pruv_cli::cli_test
