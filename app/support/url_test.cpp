#include "support/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tesselin::support {
namespace {

TEST(ParseUrl, SplitsTheAddressIntoItsSerializedParts) {
  auto url = parse_url("HTTPS://User:Pa%ss@Example.COM:8443/a/./b/../c?q=1 2#f g");
  ASSERT_TRUE(url) << url.error().context;
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pa%ss");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/c");
  EXPECT_EQ(url->query, "q=1%202");
  EXPECT_EQ(url->fragment, "f%20g");
  EXPECT_EQ(url->href, "https://User:Pa%ss@example.com:8443/a/c?q=1%202#f%20g");

  auto bare = parse_url("http://x");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);

  // An empty query or fragment is there, and serialized, all the same.
  auto empty = parse_url("http://x?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->href, "http://x/?#");
}

TEST(ParseUrl, SerializesAsTheUrlStandardDoes) {
  struct Case {
    const char* input;
    const char* href;
  };
  for (const Case& c : {
           // Leading and trailing controls and spaces go; tabs and line feeds go anywhere.
           Case{"\x01 http://x/ \x1F", "http://x/"},
           Case{"ht\ttp://x/a\n/b\r", "http://x/a/b"},
           // Slashes of either kind, any number of them, before the host.
           Case{"https:x.test", "https://x.test/"},
           Case{"https:\\/\\x.test\\a\\b", "https://x.test/a/b"},
           // Default ports are dropped, per scheme; others are kept as numbers.
           Case{"http://x:80/", "http://x/"},
           Case{"https://x:0443/", "https://x/"},
           Case{"http://x:0443/", "http://x:443/"},
           Case{"ws://x:80/", "ws://x/"},
           Case{"wss://x:443/", "wss://x/"},
           Case{"ftp://x:21/", "ftp://x/"},
           Case{"http://x:/", "http://x/"},
           // Credentials end at the last "@"; the first ":" starts the password.
           Case{"https://a@b@c:d@host/", "https://a%40b%40c:d@host/"},
           Case{"https://:pw@host/", "https://:pw@host/"},
           Case{"https://user:@host/", "https://user@host/"},
           Case{"https://@host/", "https://host/"},
           Case{"https://u s:p;w=@host/", "https://u%20s:p%3Bw%3D@host/"},
           // Dot segments, written plainly or percent-encoded, in any case.
           Case{"http://x/a/%2e%2E/b/%2e", "http://x/b/"},
           Case{"http://x/a/..", "http://x/"},
           Case{"http://x/../../a", "http://x/a"},
           Case{"http://x/a/./", "http://x/a/"},
           Case{"http://x/a/.../b", "http://x/a/.../b"},
           // The encode sets of path, query and fragment differ.
           Case{"http://x/a^b`c{d}e|f\"g", "http://x/a%5Eb%60c%7Bd%7De|f%22g"},
           Case{"http://x/?a'b\"c<d>e`f", "http://x/?a%27b%22c%3Cd%3Ee`f"},
           Case{"http://x/#a'b`c\"d#e", "http://x/#a'b%60c%22d#e"},
           Case{"http://x/#?not-a-query", "http://x/#?not-a-query"},
           Case{"http://x/\xC3\xA9%7e\x7F", "http://x/%C3%A9%7e%7F"},
           // Bytes that are not UTF-8 read as U+FFFD.
           Case{"http://x/\xFF", "http://x/%EF%BF%BD"},
       }) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().context;
    EXPECT_EQ(url->href, c.href) << c.input;
  }
}

TEST(ParseUrl, ParsesHostsAsDomainsIpv4AndIpv6Addresses) {
  struct Case {
    const char* input;
    const char* host;
  };
  for (const Case& c : {
           Case{"http://EXAMPLE.com/", "example.com"},
           Case{"http://x%41.example/", "xa.example"},
           Case{"https://b\xC3\xBC"
                "cher.example/",
                "xn--bcher-kva.example"},
           // A label that already is Punycode, in any case, goes through IDNA as well.
           Case{"https://xN--bcher-kva.example/", "xn--bcher-kva.example"},
           Case{"http://%F0%9F%98%80.example/", "xn--e28h.example"},
           // Full-width letters and the ideographic full stop map to ASCII.
           Case{"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "ex.com"},
           Case{"http://example\xE3\x80\x82"
                "com/",
                "example.com"},
           Case{"http://ab--c.example/", "ab--c.example"},
           // IPv4 in its decimal, octal, hexadecimal and short forms.
           Case{"http://192.168.257/", "192.168.1.1"},
           Case{"http://0300.0250.0.1/", "192.168.0.1"},
           Case{"http://0x7f.1/", "127.0.0.1"},
           Case{"http://4294967295/", "255.255.255.255"},
           Case{"http://1.2.3.4./", "1.2.3.4"},
           Case{"http://0x/", "0.0.0.0"},
           // Ends in something that only looks like a number: a domain.
           Case{"http://foo.0x1g/", "foo.0x1g"},
           // IPv6: lower case, the first longest run of zeros compressed, IPv4 tails.
           Case{"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
           Case{"http://[ABCD::]/", "[abcd::]"},
           Case{"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
           Case{"http://[1:0:0:0:2:0:0:3]/", "[1::2:0:0:3]"},
           Case{"http://[0:1:0:1:0:1:0:1]/", "[0:1:0:1:0:1:0:1]"},
           Case{"http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
           Case{"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
           Case{"http://[0::0]/", "[::]"},
           Case{"http://[1:2:3:4:5:6:7::]/", "[1:2:3:4:5:6:7:0]"},
           Case{"http://[::1:2:3:4:5:6:7]/", "[0:1:2:3:4:5:6:7]"},
       }) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().context;
    EXPECT_EQ(url->host, c.host) << c.input;
  }

  auto with_port = parse_url("http://[::1]:8080/a");
  ASSERT_TRUE(with_port);
  EXPECT_EQ(with_port->host, "[::1]");
  EXPECT_EQ(with_port->port, 8080);
  EXPECT_EQ(with_port->href, "http://[::1]:8080/a");
}

TEST(ParseUrl, RefusesWhatTheUrlStandardCannotParse) {
  for (const char* input :
       {"", "   ", "nonsense", "//x.test/", "1http://x/", "ht tp://x/", "http:", "http://",
        "https:///", "http://?q", "http://#f",
        // Hosts
        "http://a b/", "http://x%25y/", "http://%zz/", "http://exa%00mple/", "http://user@/",
        "http://:80/", "http://u:p/w@host/", "http://a<b/", "http://a^b/", "http://a|b/",
        // Ports
        "http://x:65536/", "http://x:8a/", "http://x:1:2/", "http://x:-1/",
        // IPv4
        "http://4294967296/", "http://1.2.3.256/", "http://1.2.3.4.5/", "http://256.1.1.1/",
        "http://foo.09/", "http://1..2/",
        // IPv6
        "http://[::1/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[1::2::3]/", "http://[::1.2.3]/",
        "http://[::1.2.3.04]/", "http://[::1.2.3.256]/", "http://[:1]/", "http://[1:]/",
        "http://[g::]/", "http://[1:2:3:4:5:6:7]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/",
        "http://[12345::]/", "http://[::1]x/"}) {
    auto url = parse_url(input);
    ASSERT_FALSE(url) << input << " gave " << url->href;
    EXPECT_EQ(url.error().code, "url_invalid") << input;
  }
}

TEST(ParseUrl, NamesTheSchemesItDoesNotParse) {
  for (const char* input : {"file:///etc/passwd", "mailto:a@x.test", "javascript:alert(1)",
                            "foo://x/", "Data:text/plain,x"}) {
    auto url = parse_url(input);
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error().code, "url_unsupported_scheme") << input;
  }
}

}  // namespace
}  // namespace tesselin::support
