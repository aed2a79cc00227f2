/*
 * Checks how expiry times are read and written back, and how GetToken turns one server answer into
 * a Token or an error. The accepted time cases go through ParseRFC3339 and out again through
 * FormatRFC3339Nano, so it is text that gets compared. The GetToken cases start a stub server
 * whose handler builds the answer, hand its URL over through Options, and then look at the value,
 * the error text or the requests the server recorded.
 */
#include "pkg/identity/keystone/token_getter.h"

#include <gtest/gtest.h>

#include "pkg/openstack/client.h"
#include "tests/support/stub_server.h"

namespace keystone {
namespace {

// The offset is kept and not converted to UTC, except that a zero offset of either sign is written
// as Z. Trailing zeros of the fraction go, so .123400 comes back as .1234 and .000000 vanishes
// with its point. Digits past the ninth are cut off.
TEST(ExpiryTimeTest, KeepsKeystonesClockAndOffset) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-06T10:20:30.000000Z", "2024-05-06T10:20:30Z"},
      {"2024-05-06T10:20:30Z", "2024-05-06T10:20:30Z"},
      {"2024-05-06T10:20:30.123400Z", "2024-05-06T10:20:30.1234Z"},
      {"2024-05-06T10:20:30.000000001Z", "2024-05-06T10:20:30.000000001Z"},
      {"2024-05-06T10:20:30.1234567891234Z", "2024-05-06T10:20:30.123456789Z"},
      {"2024-05-06T10:20:30.5+01:00", "2024-05-06T10:20:30.5+01:00"},
      {"2024-05-06T23:59:59-05:30", "2024-05-06T23:59:59-05:30"},
      {"2024-05-06T10:20:30+00:00", "2024-05-06T10:20:30Z"},
      {"2024-05-06T10:20:30-00:00", "2024-05-06T10:20:30Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<ExpiryTime> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << t.err.message();
    EXPECT_EQ(FormatRFC3339Nano(t.value), c.out);
  }
  // A default-constructed time is midnight UTC on the first day of year 1, not the Unix epoch. The
  // ErrorTexts test compares a missing expires_at with this same value.
  EXPECT_EQ(FormatRFC3339Nano(ExpiryTime{}), "0001-01-01T00:00:00Z");
}

// 1900 divides by 100 but not by 400 and so has no 29 February, while 2000 in the test above has
// one. A leap second such as 10:20:60 is refused as well.
TEST(ExpiryTimeTest, RefusesWhatIsNoRFC3339Time) {
  const char* cases[] = {
      "",
      "2024-05-06",
      "2024-05-06T10:20:30",        // no zone
      "2024-05-06 10:20:30Z",       // blank for T
      "2024-05-06t10:20:30Z",       // lower-case t
      "2024-05-06T10:20:30z",       // lower-case z
      "2024-13-06T10:20:30Z",       // month
      "2023-02-29T10:20:30Z",       // not a leap year
      "1900-02-29T10:20:30Z",       // not a leap year either
      "2024-04-31T10:20:30Z",       // day of a short month
      "2024-05-06T24:00:00Z",       // hour
      "2024-05-06T10:60:30Z",       // minute
      "2024-05-06T10:20:60Z",       // second
      "2024-05-06T10:20:30.Z",      // point without digits
      "2024-05-06T10:20:30,5Z",     // comma fraction
      "2024-05-06T10:20:30+1:00",   // short offset
      "2024-05-06T10:20:30+24:00",  // offset hour
      "2024-05-06T10:20:30+01:60",  // offset minute
      "2024-05-06T10:20:30+0100",   // offset without colon
      "2024-05-06T10:20:30Zjunk",   // trailing text
      "24-05-06T10:20:30Z",         // short year
      "tomorrow",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ParseRFC3339(c).ok());
  }
}

openstack::AuthOptions Options(const std::string& url) {
  openstack::AuthOptions o;
  o.IdentityEndpoint = url;
  o.UserID = "u1";
  o.Password = "pw";
  return o;
}

// The endpoint ends in /identity/v2.0, yet the request must go to /identity/v3/auth/tokens: the
// version segment is replaced and the path before it stays.
TEST(GetTokenTest, TakesTheTokenFromTheHeaderAndTheExpiryFromTheBody) {
  testsupport::StubServer keystone([](const testsupport::StubRequest&) {
    testsupport::StubResponse r =
        testsupport::JSONResponse(201, R"({"token": {"expires_at": "2024-05-06T11:20:30.123400+01:00"}})");
    r.headers.push_back({"X-Subject-Token", "tok"});
    return r;
  });
  base::Result<Token> t = GetToken(Options(keystone.URL() + "/identity/v2.0"));
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_EQ(t.value.ID, "tok");
  EXPECT_EQ(FormatRFC3339Nano(t.value.ExpiresAt), "2024-05-06T11:20:30.1234+01:00");
  // The size is asserted first because requests()[0] on an empty list would be undefined. It also
  // shows that one call costs a single round trip.
  ASSERT_EQ(keystone.requests().size(), 1u);
  EXPECT_EQ(keystone.requests()[0].target, "/identity/v3/auth/tokens");
}

// An empty message stands for success, except in the 401 row. The oversized body is one blank
// longer than the limit, 8388609 bytes, and its error comes without the "failed:" prefix.
TEST(GetTokenTest, ErrorTexts) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
    // The default lets rows leave this out; the row that sets it gets an answer without the
    // header.
    bool no_token_header = false;
  } cases[] = {
      {"no expires_at: the zero instant", R"({"token": {}})", 201, ""},
      {"an expires_at that is no RFC 3339 time", R"({"token": {"expires_at": "soon"}})", 201,
       "failed: Cannot extract the token from the response"},
      {"a token that is no object", R"({"token": 1})", 201,
       "failed: Cannot extract the token from the response"},
      {"refused", R"({"error": {}})", 401, ""},
      // An accepted answer without the token is no credential.
      {"no X-Subject-Token", R"({"token": {"expires_at": "2030-01-01T00:00:00Z"}})", 202,
       "failed: Cannot extract the token from the response", true},
      {"an answer over the bound", std::string(openstack::kMaxAnswerBytes + 1, ' '), 201,
       "http: answer body larger than the limit of 8388608 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::StubServer keystone([&](const testsupport::StubRequest&) {
      testsupport::StubResponse r = testsupport::JSONResponse(c.status, c.body);
      if (!c.no_token_header) r.headers.emplace_back("X-Subject-Token", "tok");
      return r;
    });
    base::Result<Token> t = GetToken(Options(keystone.URL()));
    // The 401 row also has an empty message, so this branch must come before the one that takes an
    // empty message for success.
    if (c.status == 401) {
      EXPECT_TRUE(t.err.IsUnauthorized());
    } else if (c.message.empty()) {
      ASSERT_TRUE(t.ok()) << t.err.message();
      EXPECT_EQ(t.value.ExpiresAt, ExpiryTime{});
      EXPECT_EQ(t.value.ID, "tok");
    } else {
      EXPECT_EQ(t.err.message(), c.message);
    }
  }
  // The port "50x0" is not a number, so the URL already fails to parse and no server is needed.
  base::Result<Token> bad = GetToken(Options("http://127.0.0.1:50x0/v3"));
  EXPECT_EQ(bad.err.message(),
            "failed: Initializing openstack authentication client: parse \"http://127.0.0.1:50x0/v3\": "
            "invalid port "
            "\":50x0\" after host");
}

}  // namespace
}  // namespace keystone
