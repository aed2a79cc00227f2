/*
 * Checks path cleaning, target parsing and path escaping by themselves, then the router and the
 * response writer in memory, without a connection. A target is parsed into a Request,
 * Router::ServeHTTP calls the handler, redirects an unclean path or answers 404, and the
 * ResponseWriter keeps the outcome for the test to read.
 */
#include "pkg/httpserver/router.h"

#include <gtest/gtest.h>

#include "pkg/httpserver/target.h"

namespace httpserver {
namespace {

// A trailing slash survives cleaning, so "/a/b/.." gives "/a" but "/a/b/../" gives "/a/". Going
// above the root stays at the root, and "..." or "..b" are ordinary names.
TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "/"},
           {"/", "/"},
           {"webhook", "/webhook"},
           {"/webhook", "/webhook"},
           {"/webhook/", "/webhook/"},
           {"//webhook", "/webhook"},
           {"/a//b///c", "/a/b/c"},
           {"/a/./b/.", "/a/b"},
           {"/a/./b/./", "/a/b/"},
           {"/a/b/..", "/a"},
           {"/a/b/../", "/a/"},
           {"/../../webhook", "/webhook"},
           {"/a/../..//", "/"},
           {"/.", "/"},
           {"//", "/"},
           {"/...", "/..."},
           {"/a/..b", "/a/..b"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// The path is decoded while the query stays as written. A decoded %2F can no longer be told from a
// real slash.
TEST(ParseTarget, Forms) {
  auto t = ParseTarget("/a%2Fb%20c?x=%20&y");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value.path, "/a/b c");
  EXPECT_EQ(t.value.raw_query, "x=%20&y");
  EXPECT_FALSE(t.value.force_query);

  t = ParseTarget("/p?");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value.raw_query, "");
  // Records a bare "?" with nothing behind it, which raw_query alone cannot show.
  EXPECT_TRUE(t.value.force_query);

  t = ParseTarget("https://host:8443/webhook?q");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value.path, "/webhook");
  EXPECT_EQ(t.value.raw_query, "q");

  t = ParseTarget("*");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value.path, "*");

  EXPECT_EQ(ParseTarget("/a%zzb").err.message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(ParseTarget("/a%4").err.message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(ParseTarget("webhook").err.message(), "invalid URI for request");
}

// Works byte by byte with upper-case hex digits, so a two-byte UTF-8 character becomes two
// escapes.
TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(EscapePath("/a b<>?#%\r\n\x7f\xc3\xa9"), "/a%20b%3C%3E%3F%23%25%0D%0A%7F%C3%A9");
}

Request Req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto t = ParseTarget(target);
  // Not ASSERT_TRUE, which can be used only in functions returning void.
  EXPECT_TRUE(t.ok()) << target;
  r.path = t.value.path;
  r.raw_query = t.value.raw_query;
  r.force_query = t.value.force_query;
  return r;
}

TEST(Router, MatchesExactlyForEveryMethodAndQuery) {
  Router router;
  int calls = 0;
  router.Handle("/webhook", [&](ResponseWriter& w, const Request&) {
    ++calls;
    w.Write("hit");
  });
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "FOO"}) {
    ResponseWriter w;
    router.ServeHTTP(w, Req(method, "/webhook?a=b"));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "hit");
  }
  EXPECT_EQ(calls, 7);

  // "/webhook%2F" decodes to "/webhook/", which differs from the registered path and so is not
  // found.
  for (const char* target : {"/webhook/", "/Webhook", "/webhooks", "/", "/webhook%2F"}) {
    SCOPED_TRACE(target);
    ResponseWriter w;
    router.ServeHTTP(w, Req("POST", target));
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(calls, 7);
}

// The redirect does not depend on a handler for the clean path: "/webhook/" has none. Location is
// escaped again, keeps the query and a bare "?", and drops scheme and host.
TEST(Router, UncleanPathsAreRedirected) {
  Router router;
  router.Handle("/webhook", [](ResponseWriter&, const Request&) { FAIL() << "handler called"; });
  struct Case {
    std::string target, location;
  };
  for (const auto& c : std::vector<Case>{
           {"//webhook", "/webhook"},
           {"//webhook?x=1&y", "/webhook?x=1&y"},
           {"//webhook?", "/webhook?"},
           {"/a/../webhook/", "/webhook/"},
           {"/%2e/webhook", "/webhook"},
           {"//%3Cb%3E", "/%3Cb%3E"},
           {"http://h//webhook", "/webhook"},
       }) {
    SCOPED_TRACE(c.target);
    ResponseWriter w;
    router.ServeHTTP(w, Req("GET", c.target));
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.sent_header().Get("Location"), c.location);
    EXPECT_EQ(w.body(), "");
  }
}

// The first Write settles status 200 and takes a copy of the fields, so the later field and the
// 500 have no effect. sent_header() shows that copy.
TEST(ResponseWriter, FieldsAreFixedByTheFirstWrite) {
  ResponseWriter w;
  w.header().Set("A", "1");
  w.Write("x");
  w.header().Set("B", "2");
  w.WriteHeader(500);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("a"), "1");
  EXPECT_FALSE(w.sent_header().Has("B"));

  ResponseWriter e;
  // Appends a line break to the message.
  Error(e, "unknown apiVersion \"v1\"", 400);
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.body(), "unknown apiVersion \"v1\"\n");
}

}  // namespace
}  // namespace httpserver
