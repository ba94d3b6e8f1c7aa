/*
 * Tests relay_url_authority and normalize_host, which reduce a relay URL or host string to a
 * comparable authority. The host is lower-cased and an internationalised name becomes its punycode
 * form. Ports 80 and 443 are dropped whatever the scheme, and a trailing dot is removed. Input
 * with no scheme or no host yields an empty string.
 */
#include <gtest/gtest.h>

#include "tessary_pruv_sdk/relay_authority.hpp"

using namespace tessary_pruv_sdk::tenant;

TEST(RelayAuthorityTest, UrlAuthority) {
  struct Case {
    // A trailing dot is dropped only when it ends the host after default-port removal, so
    // "relay.example.:8443" keeps it. IPv6 hosts keep their brackets.
    std::string url, authority;
  } cases[] = {
      {"https://Relay.Example.COM/some/path?x=1", "relay.example.com"},
      {"wss://relay.example:443", "relay.example"},
      {"https://relay.example:443/", "relay.example"},
      {"https://relay.example:8443", "relay.example:8443"},
      {"ws://relay.example:80", "relay.example"},
      {"http://relay.example:443", "relay.example"},  // the other scheme's default, by normalisation
      {"https://relay.example:80", "relay.example"},
      {"https://relay.example./x", "relay.example"},
      {"https://relay.example.:8443", "relay.example.:8443"},
      {"http://127.0.0.1:3000", "127.0.0.1:3000"},
      {"http://[2001:db8::1]:3000/", "[2001:db8::1]:3000"},
      {"wss://[::1]", "[::1]"},
      {"https://B\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
      {"relay.example.com", ""},
      {"", ""},
      {"mailto:someone@example.com", ""},
      {"https://", ""},
      {"file:///tmp/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_url_authority(c.url), c.authority) << c.url;
}

TEST(RelayAuthorityTest, NormalizeHost) {
  struct Case {
    // Surrounding whitespace, including non-ASCII, is trimmed. Only the last :80 or :443 suffix is
    // removed, as "host:443:80" shows, and only one trailing dot, so "host.." keeps one.
    std::string in, out;
  } cases[] = {
      {"  Relay.Example.:443 \xe2\x80\x83", "relay.example"},
      {"host:80", "host"},
      {"host:8080", "host:8080"},
      {"host:443:80", "host:443"},
      {"host.", "host"},
      {"host..", "host."},
      {"", ""},
      {" \t", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << c.in;
}
