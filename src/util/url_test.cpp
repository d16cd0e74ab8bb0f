#include "util/url.hpp"

#include <string>

#include <gtest/gtest.h>

#include "error/error.hpp"

namespace vz {
namespace {

std::string parse_error(std::string_view text) {
    try {
        Url::parse(text);
    } catch (const Error& e) {
        return e.display();
    }
    return "parsed";
}

TEST(Url, NormalisesAsWebBrowsersDo) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://Example.COM", "https://example.com/"},
        {"HTTPS://example.com:443/a", "https://example.com/a"},
        {"http://example.com:80", "http://example.com/"},
        {"https://example.com:0443/", "https://example.com/"},
        {"http://example.com:8080/x?y=1#f", "http://example.com:8080/x?y=1#f"},
        {"https://example.com:443?q", "https://example.com/?q"},
        {"http://a/b/../c/./d", "http://a/c/d"},
        {"http://a/b/..", "http://a/"},
        {"http://a/%2e%2E/b", "http://a/b"},
        {" \thttps://example.com/a b\n ", "https://example.com/a%20b"},
        {"https:example.com", "https://example.com/"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"http://user:pass@Host/", "http://user:pass@host/"},
        {"http://user:@host/", "http://user@host/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
        {"http://[0:0::1]/", "http://[::1]/"},
        {"http://[2001:DB8:0:0:1:0:0:1]:8080/", "http://[2001:db8::1:0:0:1]:8080/"},
        {"http://EX%41MPLE.com/", "http://example.com/"},
        {"https://example.com/?q=a b&r='x'", "https://example.com/?q=a%20b&r=%27x%27"},
        {"https://example.com/caf\xc3\xa9#top section", "https://example.com/caf%C3%A9#top%20section"},
        {"https://example.com/a%20b%zz", "https://example.com/a%20b%25zz"},
        {"file:///tmp/x", "file:///tmp/x"},
        {"file:/tmp/x", "file:///tmp/x"},
        {"file://localhost/tmp", "file:///tmp"},
        {"unix:/tmp/x", "unix:/tmp/x"},
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"foo://EXAMPLE.com/a/../b", "foo://EXAMPLE.com/b"},
    };
    for (const auto& [input, normalised] : cases)
        EXPECT_EQ(Url::parse(input).as_str(), normalised) << input;
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    const std::pair<std::string, std::string> cases[] = {
        {"example.com", "relative URL without a base"},
        {"/path", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"https://", "empty host"},
        {"http://user@/", "empty host"},
        {"https://example.com:99999", "invalid port number"},
        {"https://example.com:12a/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[::g]/", "invalid IPv6 address"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://exa mple.com/", "invalid domain character"},
        {"http://a<b/", "invalid domain character"},
        {"http://b\xc3\xbc" "cher.de/", "invalid international domain name"},
    };
    for (const auto& [input, text] : cases) EXPECT_EQ(parse_error(input), text) << input;
}

TEST(Url, ExposesItsParts) {
    const auto url = Url::parse("https://me:pw@Example.com:8443/a/b?x=1#frag");
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.username(), "me");
    EXPECT_EQ(url.password(), "pw");
    EXPECT_EQ(url.host_str(), "example.com");
    EXPECT_EQ(url.port(), 8443);
    EXPECT_EQ(url.path(), "/a/b");
    EXPECT_EQ(url.query(), "x=1");
    EXPECT_EQ(url.fragment(), "frag");

    const auto plain = Url::parse("https://example.com");
    EXPECT_EQ(plain.port(), std::nullopt);
    EXPECT_EQ(plain.port_or_known_default(), 443);
    EXPECT_EQ(plain.query(), std::nullopt);
    EXPECT_EQ(plain.password(), std::nullopt);

    EXPECT_EQ(Url::parse("unix:/tmp/x").host_str(), std::nullopt);
    EXPECT_EQ(Url::parse("file:///tmp/x").host_str(), std::nullopt);
    EXPECT_FALSE(Url::parse("unix:/tmp/x").cannot_be_a_base());
    EXPECT_TRUE(Url::parse("mailto:a@b").cannot_be_a_base());
    EXPECT_EQ(Url::parse("http://10.0.0.1/").host_kind(), Url::HostKind::Ipv4);
}

TEST(Url, JoinsRelativeReferences) {
    const auto base = Url::parse("https://api.example.com/v1/");
    const std::pair<std::string, std::string> cases[] = {
        {"token", "https://api.example.com/v1/token"},
        {"/login", "https://api.example.com/login"},
        {"../x?y#z", "https://api.example.com/x?y#z"},
        {"//Other.example/p", "https://other.example/p"},
        {"http://Other:80/", "http://other/"},
        {"?q=1", "https://api.example.com/v1/?q=1"},
        {"#f", "https://api.example.com/v1/#f"},
        {"", "https://api.example.com/v1/"},
        {"a b", "https://api.example.com/v1/a%20b"},
        {"..\\up", "https://api.example.com/up"},
    };
    for (const auto& [reference, joined] : cases)
        EXPECT_EQ(base.join(reference).as_str(), joined) << reference;
    EXPECT_EQ(Url::parse("https://h/a/b").join("c").as_str(), "https://h/a/c");
    EXPECT_EQ(Url::parse("mailto:x").join("#f").as_str(), "mailto:x#f");
    EXPECT_THROW(Url::parse("mailto:x").join("y"), Error);
}

TEST(Url, PushesPercentEncodedPathSegments) {
    auto url = Url::parse("https://install.example.com");
    for (const auto* segment : {"veltrane-zivi", "stable", "macOS"}) url.push_path_segment(segment);
    EXPECT_EQ(url.as_str(), "https://install.example.com/veltrane-zivi/stable/macOS");

    const std::pair<std::string, std::string> cases[] = {
        {"https://h/p?q=1", "https://h/p/a%2Fb%20c%3F%23?q=1"},
        {"https://h/x/", "https://h/x//a%2Fb%20c%3F%23"},
        {"foo://h", "foo://h/a%2Fb%20c%3F%23"},
    };
    for (const auto& [start, pushed] : cases) {
        auto u = Url::parse(start);
        u.push_path_segment("a/b c?#");
        EXPECT_EQ(u.as_str(), pushed);
    }
    // A "%" is text like any other, whatever follows it.
    const std::pair<std::string, std::string> escapes[] = {
        {"%41", "https://h/%2541"}, {"%2e%2e", "https://h/%252e%252e"}, {"%2E", "https://h/%252E"},
        {"100%", "https://h/100%25"}, {"a%2Fb", "https://h/a%252Fb"},
    };
    for (const auto& [segment, pushed] : escapes) {
        auto u = Url::parse("https://h");
        u.push_path_segment(segment);
        EXPECT_EQ(u.as_str(), pushed) << segment;
    }
    auto dots = Url::parse("https://h/a");
    dots.push_path_segment("..");
    dots.push_path_segment(".");
    EXPECT_EQ(dots.as_str(), "https://h/a");
    auto opaque = Url::parse("mailto:x");
    EXPECT_THROW(opaque.push_path_segment("y"), Error);
}

TEST(Url, DebugFormShowsTheStructure) {
    EXPECT_EQ(Url::parse("https://example.com:8443/a?b").debug(),
              R"(Url { scheme: "https", cannot_be_a_base: false, username: "", password: None, )"
              R"(host: Some(Domain("example.com")), port: Some(8443), path: "/a", query: Some("b"), )"
              R"(fragment: None })");
    EXPECT_EQ(Url::parse("http://u:p@127.0.0.1/#x").debug(),
              R"(Url { scheme: "http", cannot_be_a_base: false, username: "u", password: Some("p"), )"
              R"(host: Some(Ipv4(127.0.0.1)), port: None, path: "/", query: None, fragment: Some("x") })");
    EXPECT_EQ(Url::parse("http://[::1]:81/").debug(),
              R"(Url { scheme: "http", cannot_be_a_base: false, username: "", password: None, )"
              R"(host: Some(Ipv6(::1)), port: Some(81), path: "/", query: None, fragment: None })");
    EXPECT_EQ(Url::parse("unix:/tmp/x").debug(),
              R"(Url { scheme: "unix", cannot_be_a_base: false, username: "", password: None, )"
              R"(host: None, port: None, path: "/tmp/x", query: None, fragment: None })");
}

}  // namespace
}  // namespace vz
