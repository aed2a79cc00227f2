/*
 * Builds an identity client for Keystone and uses it to turn a bearer token into user info.
 * createKeystoneClient takes the PEM text that ReadCAFile filters out of the CA file, when one is
 * given, and builds a transport from it for the client. AuthenticateToken sends the token through
 * that client, has ReadKeystoneResponse parse the body and passes the result to
 * UserInfoFromResponse. The parsing is lenient about absence: missing and null members become
 * empty fields, and only a wrong JSON kind is an error. The check for a named user in
 * AuthenticateToken is therefore what keeps an empty document from counting as a login.
 */
#include "pkg/identity/keystone/authenticator.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "pkg/base/file.h"
#include "pkg/json/json.h"
#include "pkg/klog/klog.h"

namespace keystone {
namespace {

constexpr char kNoCertificates[] = "data does not contain any valid RSA or ECDSA certificates";

// Takes the newest entry of this thread's OpenSSL error queue and then empties the queue, so the
// entry cannot be mistaken for the result of a later call. The reason text lives in OpenSSL's own
// string tables, not in the queue, so it stays valid after the clearing.
std::string OpenSSLReason() {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  // A null reason means the queue was empty or OpenSSL has no text for the code; the generic
  // wording keeps the caller's message complete.
  return reason != nullptr ? reason : "malformed certificate";
}

// The transport to a Keystone whose CA file is given: only its certificates
// are trusted, no connect limit and no keep-alive, 10 s for the TLS handshake,
// HTTP/1.1 only; proxies from the environment, NO_PROXY ranges included.
httpclient::TransportOptions CATransport(std::string ca_pem) {
  httpclient::TransportOptions o;
  o.ca_pem = std::move(ca_pem);
  o.connect_timeout = std::chrono::milliseconds(0);
  o.tcp_keepalive = std::chrono::seconds(0);
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.http2 = false;
  return o;
}

// Record readers for keystoneResponse: a null or absent member leaves the
// field empty, another JSON kind where a record is expected is an error.
base::Error CheckRecord(const json::Value* member, std::string_view where, std::string_view type) {
  // Success here does not mean there is a record to read: null and absent pass too. Callers must
  // test Present before they dereference the member.
  if (member == nullptr || member->is_null() || member->is_object()) return base::Error();
  return json::TypeError(*member, where, type);
}

bool Present(const json::Value* member) { return member != nullptr && !member->is_null(); }

base::Error ReadDomain(const json::Value* v, KeystoneDomain* out) {
  if (base::Error err = CheckRecord(v, "token.user.domain", "keystoneDomain")) return err;
  if (!Present(v)) return base::Error();
  if (base::Error err = json::ReadString(json::Field(*v, "id"), "token.user.domain.id", &out->ID)) return err;
  return json::ReadString(json::Field(*v, "name"), "token.user.domain.name", &out->Name);
}

base::Error ReadUser(const json::Value* v, KeystoneUser* out) {
  if (base::Error err = CheckRecord(v, "token.user", "keystoneUser")) return err;
  if (!Present(v)) return base::Error();
  if (base::Error err = json::ReadString(json::Field(*v, "id"), "token.user.id", &out->ID)) return err;
  if (base::Error err = json::ReadString(json::Field(*v, "name"), "token.user.name", &out->Name)) return err;
  return ReadDomain(json::Field(*v, "domain"), &out->Domain);
}

base::Error ReadProject(const json::Value* v, KeystoneProject* out) {
  if (base::Error err = CheckRecord(v, "token.project", "keystoneProject")) return err;
  if (!Present(v)) return base::Error();
  if (base::Error err = json::ReadString(json::Field(*v, "id"), "token.project.id", &out->ID)) return err;
  return json::ReadString(json::Field(*v, "name"), "token.project.name", &out->Name);
}

// An absent or null list leaves `out` untouched, which is the same result as an empty array.
base::Error ReadRoles(const json::Value* v, std::vector<KeystoneRole>* out) {
  if (!Present(v)) return base::Error();
  if (!v->is_array()) return json::TypeError(*v, "token.roles", "[]keystoneRole");
  for (size_t i = 0; i < v->size(); ++i) {
    const json::Value& r = (*v)[i];
    // The index goes into the path so that a type error names the element, for example
    // "token.roles[1].name" for the second role.
    const std::string where = base::format::Sprintf("token.roles[%d]", i);
    KeystoneRole role;
    if (base::Error err = CheckRecord(&r, where, "keystoneRole")) return err;
    if (Present(&r)) {
      if (base::Error err = json::ReadString(json::Field(r, "name"), where + ".name", &role.Name)) return err;
    }
    // A null element is still appended, as a role with an empty name, so positions match the
    // document: [{"name":"admin"}, null] gives "admin" and "".
    out->push_back(std::move(role));
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> ReadCAFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return data.err;

  // The BIO reads the file's bytes in place without copying them, so `data` must outlive it; being
  // declared earlier, it is destroyed later.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(data.value.data(), static_cast<int>(data.value.size())), &BIO_free);
  std::string trusted;  // the certificates taken, written out again as PEM
  bool any = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // The unread byte count before the call lets the failure branch tell whether the reader moved
    // forward.
    const long before = static_cast<long>(BIO_pending(bio.get()));
    // Stale errors must go first, because the failure branch decides between end of input and a
    // broken block by the last queued error.
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
      // No further block, or a broken one: a broken block is text that is not
      // a PEM block, and reading goes on after it.
      const bool at_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      const long after = static_cast<long>(BIO_pending(bio.get()));
      // Without the comparison with `before`, a failure that consumes nothing would repeat
      // forever. The name, header and data are handed out only on success, so this branch has
      // nothing to free.
      if (at_end || after == 0 || after == before) break;
      continue;
    }
    // Blocks of other types, such as private keys, and certificate blocks with header lines are
    // skipped without an error.
    const bool take = std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0';
    base::Error parse_err;
    if (take) {
      // d2i_X509 advances the pointer it is given, so it gets a copy; `der` has to keep the start
      // of the buffer for OPENSSL_free.
      const unsigned char* p = der;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert == nullptr) {
        parse_err =
            base::Errorf("error reading %s: %s", path, "x509: malformed certificate: " + OpenSSLReason());
      } else if (p != der + len) {
        // After a successful parse `p` stands just past the certificate. If a block decodes to
        // 1000 bytes and the certificate takes 990, ten bytes are left over and the block is
        // refused.
        parse_err = base::Errorf("error reading %s: %s", path, "x509: trailing data");
      } else {
        // Writing the parsed certificate out again leaves behind any text that surrounded the
        // block in the file.
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_X509(out.get(), cert);
        char* text = nullptr;
        long n = BIO_get_mem_data(out.get(), &text);
        // `text` points into the memory owned by `out`, so it has to be copied before `out` goes
        // out of scope.
        trusted.append(text, static_cast<size_t>(n));
        any = true;
      }
      // Runs on all three outcomes; X509_free accepts the null of a failed parse.
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    // One certificate block that does not parse fails the whole file, even when earlier ones were
    // taken. The return waits until the block's three buffers are freed.
    if (parse_err) return parse_err;
  }
  if (!any) return base::Errorf("error reading %s: %s", path, kNoCertificates);
  return trusted;
}

base::Result<std::shared_ptr<const openstack::ServiceClient>> createKeystoneClient(
    const std::string& url, const std::string& ca_file) {
  if (url.empty()) return base::Error("auth URL is empty");

  // Stays null when no CA file is configured, and is passed on that way.
  std::shared_ptr<const httpclient::Client> transport;
  if (!ca_file.empty()) {
    auto pem = ReadCAFile(ca_file);
    if (!pem.ok()) return pem.err;
    transport = std::make_shared<const httpclient::Client>(CATransport(std::move(pem.value)));
  }

  openstack::AuthOptions options;
  options.IdentityEndpoint = url;
  auto provider = openstack::createIdentityV3Provider(options, transport);
  if (!provider.ok()) return provider.err;

  // Validation goes to the configured URL itself: it names the v3 endpoint.
  auto client = openstack::NewIdentityV3AtEndpoint(*provider.value, openstack::EndpointOpts{});
  if (!client.ok()) {
    // The detailed cause goes only to the log here, while the provider's error above is returned
    // to the caller as it is.
    KLOG(WARNING) << base::format::Sprintf("Failed: Unable to use keystone v3 identity service: %v",
                                           client.err);
    return base::Error("failed to authenticate");
  }
  return std::shared_ptr<const openstack::ServiceClient>(
      std::make_shared<const openstack::ServiceClient>(std::move(client.value)));
}

base::Result<keystoneResponse> ReadKeystoneResponse(std::string_view body) {
  auto parsed = json::ParseWhole(body);
  if (!parsed.ok()) return parsed.err;
  const json::Value& root = parsed.value;
  keystoneResponse r;
  // A body of null gives an empty response without an error, as does an object with no "token" or
  // a null one.
  if (root.is_null()) return r;
  if (!root.is_object()) return json::TypeError(root, "", "keystoneResponse");
  const json::Value* token = json::Field(root, "token");
  if (base::Error err = CheckRecord(token, "token", "keystoneToken")) return err;
  if (!Present(token)) return r;
  if (base::Error err = ReadUser(json::Field(*token, "user"), &r.Token.User)) return err;
  if (base::Error err = ReadProject(json::Field(*token, "project"), &r.Token.Project)) return err;
  if (base::Error err = ReadRoles(json::Field(*token, "roles"), &r.Token.Roles)) return err;
  return r;
}

userInfo UserInfoFromResponse(const keystoneResponse& response) {
  const KeystoneToken& t = response.Token;
  std::vector<std::string> roles;
  roles.reserve(t.Roles.size());
  for (const KeystoneRole& role : t.Roles) roles.push_back(role.Name);
  userInfo u;
  u.Username = t.User.Name;
  u.UID = t.User.ID;
  // The list has one entry even when the answer names no project; that entry is then the empty
  // string, and the project's extra values are empty strings as well.
  u.Groups = std::vector<std::string>{t.Project.ID};
  u.Extra = ExtraMap{
      {kExtraRoles, std::move(roles)},          {kExtraProjectID, {t.Project.ID}},
      {kExtraProjectName, {t.Project.Name}},    {kExtraDomainID, {t.User.Domain.ID}},
      {kExtraDomainName, {t.User.Domain.Name}},
  };
  return u;
}

base::Result<userInfo> Authenticator::AuthenticateToken(const std::string& token,
                                                        std::stop_token cancel) const {
  // Each failure below returns this same error, so the caller cannot tell the causes apart; only
  // the log lines do.
  const base::Error refused("Failed to authenticate");
  openstack::RequestOpts opts;
  // An empty value leaves the header out, so an empty token sends neither.
  opts.more_headers = {{"X-Auth-Token", token}, {"X-Subject-Token", token}};
  opts.ok_codes = {200};
  opts.cancel = std::move(cancel);
  opts.timeout = kKeystoneRequestTimeout;
  opts.max_body_bytes = kMaxTokenDocumentBytes;
  auto res = client_->Request("GET", client_->ServiceURL({"auth", "tokens"}), opts);
  if (!res.ok()) {
    // A failed result with status 200 means that Keystone accepted the request but its answer
    // could not be taken in full, so the log blames the body and not the call.
    if (res.value.status == 200) {
      KLOG(WARNING) << base::format::Sprintf("Cannot get HTTP response body from keystone token validate: %v",
                                             res.err);
    } else {
      KLOG(WARNING) << base::format::Sprintf("Failed: bad response from API call: %v", res.err);
    }
    return refused;
  }
  auto response = ReadKeystoneResponse(res.value.body);
  if (!response.ok()) {
    KLOG(WARNING) << base::format::Sprintf("Cannot unmarshal response: %v", response.err);
    return refused;
  }
  // An authentication must name whom it authenticates: a document without
  // the user's id and name is refused like any other bad answer.
  const KeystoneUser& user = response.value.Token.User;
  // Either one missing is enough to refuse, so neither Username nor UID is empty in the user info
  // returned below.
  if (user.ID.empty() || user.Name.empty()) {
    KLOG(WARNING) << base::format::Sprintf("Failed: bad response from API call: %v",
                                           "the token document does not name the user's id and name");
    return refused;
  }
  return UserInfoFromResponse(response.value);
}

}  // namespace keystone
