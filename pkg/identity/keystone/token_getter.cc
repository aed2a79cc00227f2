#include "pkg/identity/keystone/token_getter.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "pkg/base/format.h"
#include "pkg/openstack/client.h"
#include "pkg/openstack/tokens.h"

namespace keystone {
namespace {

constexpr char kInitFailed[] = "failed: Initializing openstack authentication client: %v";
constexpr char kExtractFailed[] = "failed: Cannot extract the token from the response";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && LeapYear(year)) return 29;
  return kDays[month - 1];
}

// Reads digits [pos, pos+n) of s into *v when all are digits and the value is
// within [lo, hi].
bool ReadNumber(std::string_view s, size_t pos, size_t n, int lo, int hi, int* v) {
  if (pos + n > s.size()) return false;
  int x = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    x = x * 10 + (s[i] - '0');
  }
  if (x < lo || x > hi) return false;
  *v = x;
  return true;
}

}  // namespace

base::Result<ExpiryTime> ParseRFC3339(std::string_view text) {
  base::Error bad(base::format::Sprintf("parsing time %q: not an RFC 3339 time", text));
  ExpiryTime t;
  // "2006-01-02T15:04:05" is 19 characters.
  if (text.size() < 19) return bad;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return bad;
  if (!ReadNumber(text, 0, 4, 0, 9999, &t.year) || !ReadNumber(text, 5, 2, 1, 12, &t.month) ||
      !ReadNumber(text, 8, 2, 1, DaysIn(t.month, t.year), &t.day) ||
      !ReadNumber(text, 11, 2, 0, 23, &t.hour) || !ReadNumber(text, 14, 2, 0, 59, &t.minute) ||
      !ReadNumber(text, 17, 2, 0, 59, &t.second)) {
    return bad;
  }
  std::string_view rest = text.substr(19);
  if (rest.size() >= 2 && rest[0] == '.' && IsDigit(rest[1])) {
    size_t n = 1;
    int nanos = 0;
    int digits = 0;
    for (; n < rest.size() && IsDigit(rest[n]); ++n) {
      if (digits < 9) {
        nanos = nanos * 10 + (rest[n] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nanos *= 10;
    t.nanosecond = nanos;
    rest = rest.substr(n);
  }
  if (rest == "Z") return t;
  int hours = 0;
  int minutes = 0;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
      !ReadNumber(rest, 1, 2, 0, 23, &hours) || !ReadNumber(rest, 4, 2, 0, 59, &minutes)) {
    return bad;
  }
  t.offset_seconds = (hours * 60 + minutes) * 60 * (rest[0] == '-' ? -1 : 1);
  return t;
}

std::string FormatRFC3339Nano(const ExpiryTime& t) {
  char clock[32];
  std::snprintf(clock, sizeof clock, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string out = clock;
  if (t.nanosecond != 0) {
    char frac[10];
    int n = t.nanosecond;
    // Filled from the last digit backwards, which keeps leading zeros: 5000000 becomes
    // "005000000", is trimmed to "005" and is written as ".005".
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  if (t.offset_seconds == 0) return out + "Z";
  // The sign is written separately, so hours and minutes come from the absolute value: -19800
  // gives 330 minutes, then "-05:30".
  int off = std::abs(t.offset_seconds) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', off / 60, off % 60);
  return out + zone;
}

base::Result<Token> GetToken(openstack::AuthOptions options) {
  // The provider client cuts the endpoint at its version text; the v3 client
  // adds "v3/" to that. Neither sends anything.
  base::Result<std::shared_ptr<openstack::ProviderClient>> provider =
      openstack::NewProviderClient(options.IdentityEndpoint, nullptr);
  if (!provider.ok()) return base::Errorf(kInitFailed, provider.err);
  base::Result<openstack::ServiceClient> identity = openstack::NewIdentityV3(provider.value, {});
  if (!identity.ok()) return base::Errorf(kInitFailed, identity.err);

  base::Result<openstack::CreatedToken> created =
      openstack::CreateToken(identity.value, options, kTokenRequestTimeout);
  if (!created.ok()) return created.err;
  // An accepted answer without the token is no credential: kubectl could not
  // tell an empty token from a real one.
  if (created.value.id.empty()) return base::Error(kExtractFailed);

  Token token;
  token.ID = created.value.id;
  base::Result<std::optional<std::string>> expires_at = created.value.ExpiresAt();
  if (!expires_at.ok()) return base::Error(kExtractFailed);
  if (expires_at.value) {
    base::Result<ExpiryTime> when = ParseRFC3339(*expires_at.value);
    if (!when.ok()) return base::Error(kExtractFailed);
    token.ExpiresAt = when.value;
  }
  return token;
}

}  // namespace keystone
