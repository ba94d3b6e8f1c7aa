#include <gtest/gtest.h>

#include "platform/url.hpp"

using platform::parse_url;

TEST(UrlTest, HostAndPortForms) {
  struct Case {
    std::string input;
    std::string scheme;
    std::string authority;  // host[:port]
  } cases[] = {
      {"https://Relay.Example.COM/path?q=1#f", "https", "relay.example.com"},
      {"HTTPS://relay.example:443", "https", "relay.example"},
      {"wss://relay.example:443/", "wss", "relay.example"},
      {"ws://relay.example:80", "ws", "relay.example"},
      {"https://relay.example:8443", "https", "relay.example:8443"},
      {"http://relay.example:443", "http", "relay.example:443"},
      {"https://relay.example:0080", "https", "relay.example:80"},
      {"http://relay.example:", "http", "relay.example"},
      {"http://user:pw@host.example:81/x", "http", "host.example:81"},
      {"http://a@b@host.example", "http", "host.example"},
      {"http:host.example", "http", "host.example"},
      {"http:///host.example/x", "http", "host.example"},
      {"http:\\\\host.example\\x", "http", "host.example"},
      {"  https://ho\tst.example \n", "https", "host.example"},
      {"https://example.com./", "https", "example.com."},
      {"https://ex%41mple.com", "https", "example.com"},
      {"https://b\xc3\xbc" "cher.example", "https", "xn--bcher-kva.example"},
      {"https://fa\xc3\x9f.de", "https", "xn--fa-hia.de"},  // non-transitional
      {"https://\xef\xbc\xa5\xef\xbc\xb8.com", "https", "ex.com"},  // full-width letters
      {"https://a\xe3\x80\x82" "b.com", "https", "a.b.com"},  // ideographic full stop
      {"http://127.0.0.1:3000", "http", "127.0.0.1:3000"},
      {"http://0x7f.1/", "http", "127.0.0.1"},
      {"http://0177.0.0.1/", "http", "127.0.0.1"},
      {"http://2130706433/", "http", "127.0.0.1"},
      {"http://192.168.257/", "http", "192.168.1.1"},
      {"http://1.2.3.4./", "http", "1.2.3.4"},
      {"http://[::1]:8080/", "http", "[::1]:8080"},
      {"http://[2001:DB8:0:0:1:0:0:1]", "http", "[2001:db8::1:0:0:1]"},
      {"http://[0:0:0:0:0:0:0:0]", "http", "[::]"},
      {"http://[1:0:0:2:0:0:0:3]", "http", "[1:0:0:2::3]"},
      {"http://[::ffff:192.168.0.1]", "http", "[::ffff:c0a8:1]"},
      {"http://[1::]", "http", "[1::]"},
      {"http://[1:2:3:4:5:6:7:0]", "http", "[1:2:3:4:5:6:7:0]"},
      {"foo://Opaque.Host:99/x", "foo", "Opaque.Host:99"},
      {"foo://h%C3%A9\xc3\xa9", "foo", "h%C3%A9%C3%A9"},
      {"foo://", "foo", ""},
      {"mailto:someone@example.com", "mailto", ""},
      {"file:///etc/passwd", "file", ""},
      {"file://localhost/x", "file", ""},
      {"file://Server/share", "file", "server"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->authority(), c.authority) << c.input;
  }
}

TEST(UrlTest, Failures) {
  for (std::string input : {
           "",
           "relay.example.com",
           "//relay.example",
           "1http://x",
           "http://",
           "http://user@",
           "http://:80",
           "http://host:65536",
           "http://host:8a",
           "http://ho st/",
           "http://ho%20st/",
           "http://a<b/",
           "http://1.2.3.256/",
           "http://1.2.3.4.5/",
           "http://0x100000000/",
           "http://1.2.3.09/",
           "http://foo.09/",
           "http://[::1/",
           "http://[1:2:3:4:5:6:7:8:9]/",
           "http://[1::2::3]/",
           "http://[::1.2.3.256]/",
           "http://[g::]/",
           "https://xn--a/",
           // A decoded NUL must not cut a label before IDNA sees it.
           "wss://xn--caf-dma%00evil.example/",
           "https://caf\xc3\xa9%00evil.example/",
           "http://a%00b/",
           "foo://a b/",
           "foo://:1/",
       }) {
    EXPECT_FALSE(parse_url(input)) << input;
  }
}

TEST(UrlTest, Parts) {
  auto url = parse_url("https://u:p@h.example/a/b?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_FALSE(url->port);
  auto bare = parse_url("http://h.example");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(bare->query);
  auto mail = parse_url("mailto:x@y");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->host);
  EXPECT_EQ(mail->path, "x@y");
}

TEST(UrlTest, RelayBaseUrlProblems) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://relay.example", ""},
      {"https://relay.example/base/", ""},
      {"not a url", ""},  // left to the requests
      {"wss://relay.example/x?q=1", "relay URL must not carry a query or fragment"},
      {"wss://relay.example/x#f", "relay URL must not carry a query or fragment"},
      {"wss://relay.example/x?", "relay URL must not carry a query or fragment"},
      {"wss://user:secret@relay.example", "relay URL must not carry a user name or password"},
      {"wss://:secret@relay.example", "relay URL must not carry a user name or password"},
  };
  for (const auto& [input, problem] : cases)
    EXPECT_EQ(platform::relay_base_url_problem(input).value_or(""), problem) << input;
}
