#include "pkg/openstack/url.h"

#include <gtest/gtest.h>

namespace openstack {
namespace {

TEST(URLTest, ParserErrorsNameTheURL) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://host:50x0/v3", R"(parse "http://host:50x0/v3": invalid port ":50x0" after host)"},
      {"http://host/v3/%zz", R"(parse "http://host/v3/%zz": invalid URL escape "%zz")"},
      {"http://host/v3/%4", R"(parse "http://host/v3/%4": invalid URL escape "%4")"},
      {"http://ho st/v3", R"(parse "http://ho st/v3": invalid character " " in host name)"},
      {std::string("http://host/\x01"),
       R"(parse "http://host/\x01": net/url: invalid control character in URL)"},
      {"://host/v3", R"(parse "://host/v3": missing protocol scheme)"},
      {"1http:/x", R"(parse "1http:/x": first path segment in URL cannot contain colon)"},
      {"http://host/v3#%zz", R"(parse "http://host/v3#%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.err.message(), c.error);
  }
}

TEST(URLTest, WritesBackWhatItRead) {
  for (const char* s :
       {"http://127.0.0.1:5000/v3", "https://user:pw@keystone.example:443/identity/v3/?a=b#frag",
        "http://[::1]:5000/v3/", "keystone/v3", "", "http://h?", "mailto:admin@example"}) {
    SCOPED_TRACE(s);
    auto u = ParseURL(s);
    ASSERT_TRUE(u.ok()) << u.err.String();
    EXPECT_EQ(u.value.String(), s);
  }
  EXPECT_EQ(ParseURL("HTTP://Host/a b").value.String(), "http://Host/a%20b");
}

TEST(URLTest, IdentityBases) {
  struct Case {
    std::string url, removing, cutting;
  } cases[] = {
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/", "http://127.0.0.1:5000/"},
      {"http://127.0.0.1:5000/", "http://127.0.0.1:5000/", "http://127.0.0.1:5000/"},
      {"http://127.0.0.1:5000/v3", "http://127.0.0.1:5000/", "http://127.0.0.1:5000/"},
      {"http://127.0.0.1:5000/v3/", "http://127.0.0.1:5000/", "http://127.0.0.1:5000/"},
      {"http://127.0.0.1:5000/v2.0", "http://127.0.0.1:5000/", "http://127.0.0.1:5000/"},
      {"http://h/identity/v3", "http://h/identity/", "http://h/identity/"},
      {"http://h/identity", "http://h/identity/", "http://h/identity/"},
      {"http://h/identity/v2.0", "http://h/identity/", "http://h/identity/"},
      {"http://h/keystone/v3/extra", "http://h/keystone/extra/", "http://h/keystone/"},
      {"http://h/v3?x=1#top", "http://h/", "http://h/"},
      // Inside a segment too.
      {"http://h/abcv3/x", "http://h/abcx/", "http://h/abc/"},
      // Start-up discovery removes the text everywhere, the host included.
      {"http://v3.example/v3", "http://.example/", "http://v3.example/"},
      {"http://h/v3/v3/", "http://h/", "http://h/"},
      // Only a lower-case v followed by digits or dots counts.
      {"http://h/V3/vx/", "http://h/V3/vx/", "http://h/V3/vx/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = IdentityBaseRemovingVersion(c.url);
    ASSERT_TRUE(r.ok()) << r.err.String();
    EXPECT_EQ(r.value, c.removing);
    auto k = IdentityBaseCuttingVersion(c.url);
    ASSERT_TRUE(k.ok()) << k.err.String();
    EXPECT_EQ(k.value, c.cutting);
  }
  EXPECT_EQ(IdentityBaseCuttingVersion("http://[::1").err.message(),
            R"(parse "http://[::1": missing ']' in host)");
}

}  // namespace
}  // namespace openstack
