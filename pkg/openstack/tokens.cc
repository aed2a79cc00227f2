/*
 * Turns login options into a Keystone token request, sends it and keeps the answer. CreateToken
 * has TokenRequestBody build the JSON, which asks Scope and then Identity, so a broken scope rule
 * is reported even when the credentials are wrong too, and nothing is sent after either fails. The
 * token id from the header and the parsed body go into a CreatedToken, whose accessors look into
 * the stored answer on each call.
 */
#include "pkg/openstack/tokens.h"

namespace openstack {
namespace {

constexpr char kScopeDomain[] =
    "You must provide exactly one of DomainID or DomainName in a Scope with ProjectName";
constexpr char kUserDomain[] =
    "You must provide exactly one of DomainID or DomainName to authenticate by Username";
constexpr char kUsernameOrID[] =
    "Exactly one of Username and UserID must be provided for password authentication";
constexpr char kAppCredSecret[] = "You must provide an Application Credential Secret";
constexpr char kNoPassword[] = "You must provide a password to authenticate";

// {"id": ...} when a domain id is given, else {"name": ...}.
json::Value Domain(const AuthOptions& o) {
  if (!o.DomainID.empty()) return json::Value{{"id", o.DomainID}};
  return json::Value{{"name", o.DomainName}};
}

// Has three outcomes: an error, a project object, or an empty optional that means unscoped.
// TenantID is tested first and needs no domain; when it is set, TenantName is ignored.
base::Result<std::optional<json::Value>> Scope(const AuthOptions& o) {
  if (!o.TenantID.empty()) return std::optional<json::Value>(json::Value{{"project", {{"id", o.TenantID}}}});
  if (!o.TenantName.empty()) {
    if (o.DomainID.empty() && o.DomainName.empty()) return base::Error(kScopeDomain);
    return std::optional<json::Value>(
        json::Value{{"project", {{"domain", Domain(o)}, {"name", o.TenantName}}}});
  }
  return std::optional<json::Value>();
}

// The first non-empty field among Password, ApplicationCredentialID and ApplicationCredentialName
// picks the method, and the later ones are not looked at: a password given with a credential id
// sends the password alone.
base::Result<json::Value> Identity(const AuthOptions& o) {
  if (!o.Password.empty()) {
    // Equal results mean that both are set or neither is, so one comparison refuses both cases.
    if (o.Username.empty() == o.UserID.empty()) return base::Error(kUsernameOrID);
    json::Value user;
    if (!o.Username.empty()) {
      if (o.DomainID.empty() == o.DomainName.empty()) return base::Error(kUserDomain);
      user = {{"domain", Domain(o)}, {"name", o.Username}, {"password", o.Password}};
    } else {
      // A user id excludes the domain fields, while Scope asks for one beside TenantName; a
      // password login by UserID can therefore be scoped to a project only through TenantID.
      if (!o.DomainID.empty())
        return base::Errorf("%s may not be provided when authenticating with a UserID", "DomainID");
      if (!o.DomainName.empty()) {
        return base::Errorf("%s may not be provided when authenticating with a UserID", "DomainName");
      }
      user = {{"id", o.UserID}, {"password", o.Password}};
    }
    return json::Value{{"methods", json::Value::array({"password"})}, {"password", {{"user", user}}}};
  }
  if (!o.ApplicationCredentialID.empty()) {
    if (o.ApplicationCredentialSecret.empty()) return base::Error(kAppCredSecret);
    return json::Value{{"application_credential",
                        {{"id", o.ApplicationCredentialID}, {"secret", o.ApplicationCredentialSecret}}},
                       {"methods", json::Value::array({"application_credential"})}};
  }
  if (!o.ApplicationCredentialName.empty()) {
    if (o.ApplicationCredentialSecret.empty()) return base::Error(kAppCredSecret);
    if (o.DomainID.empty() && o.DomainName.empty()) return base::Error(kUserDomain);
    return json::Value{{"application_credential",
                        {{"name", o.ApplicationCredentialName},
                         {"secret", o.ApplicationCredentialSecret},
                         {"user", {{"domain", Domain(o)}, {"name", o.Username}}}}},
                       {"methods", json::Value::array({"application_credential"})}};
  }
  // Reached when all three deciding fields are empty, even if a secret or a user name was given.
  return base::Error(kNoPassword);
}

}  // namespace

base::Result<std::string> TokenRequestBody(const AuthOptions& options) {
  auto scope = Scope(options);
  if (!scope.ok()) return scope.err;
  auto identity = Identity(options);
  if (!identity.ok()) return identity.err;
  json::Value auth = {{"identity", identity.value}};
  // An unscoped request leaves the member out instead of sending a null.
  if (scope.value) auth["scope"] = *scope.value;
  // json::Value keeps members in byte order, so the body comes out sorted.
  return json::WriteCompact(json::Value{{"auth", auth}});
}

base::Result<CreatedToken> CreateToken(const ServiceClient& client, const AuthOptions& options,
                                       std::chrono::milliseconds timeout) {
  auto body = TokenRequestBody(options);
  if (!body.ok()) return body.err;
  RequestOpts opts;
  opts.json_body = body.value;
  opts.ok_codes = {201, 202};
  opts.detailed_bad_request = true;
  opts.timeout = timeout;
  // A token request carries no caller's token.
  opts.more_headers = {{"X-Auth-Token", ""}};
  auto res = client.Request("POST", client.ServiceURL({"auth", "tokens"}), opts);
  if (!res.ok()) return res.err;
  auto answer = json::ParseFirst(res.value.body);
  // An unreadable body fails the call even when the header held a token id.
  if (!answer.ok()) return answer.err;
  CreatedToken created;
  created.id = res.value.headers.Get("X-Subject-Token");
  created.answer = std::move(answer.value);
  return created;
}

const json::Value* CreatedToken::Token() const {
  if (!answer.is_object()) return nullptr;
  const json::Value* token = json::Field(answer, "token");
  return token != nullptr && !token->is_null() ? token : nullptr;
}

// Token() gives nullptr both for an answer that is no object and for a missing token, so the
// answer's type is tested before the call. {} and {"token": null} give an absent value, [] and
// {"token": 5} an error.
base::Result<std::optional<std::string>> CreatedToken::ExpiresAt() const {
  if (answer.is_null()) return std::optional<std::string>();
  if (!answer.is_object()) return json::TypeError(answer, "", "tokenResponse");
  const json::Value* token = Token();
  if (token == nullptr) return std::optional<std::string>();
  if (!token->is_object()) return json::TypeError(*token, "token", "token");
  std::optional<std::string> expires;
  if (base::Error err =
          json::ReadOptionalString(json::Field(*token, "expires_at"), "token.expires_at", &expires)) {
    return err;
  }
  return expires;
}

}  // namespace openstack
