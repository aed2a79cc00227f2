#include "pkg/openstack/client.h"

#include <algorithm>

#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/openstack/url.h"

namespace openstack {
namespace {

// The match is case-sensitive, and an unlisted method gets an empty list. With no ok_codes in the
// request either, every status is then refused.
std::vector<int> DefaultOkCodes(const std::string& method) {
  if (method == "GET") return {200};
  if (method == "POST" || method == "PUT") return {201, 202};
  if (method == "PATCH") return {200, 202, 204};
  if (method == "DELETE") return {202, 204};
  if (method == "HEAD") return {204};
  return {};
}

// Space-separated in brackets for the error text: {200, 300} becomes "[200 300]", an empty list
// "[]".
std::string CodeList(const std::vector<int>& codes) {
  std::string out = "[";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(codes[i]);
  }
  return out + "]";
}

// Each call without a transport makes a new client, so providers built that way share none.
std::shared_ptr<const httpclient::Client> OrDefault(std::shared_ptr<const httpclient::Client> transport) {
  if (transport) return transport;
  return std::make_shared<const httpclient::Client>(DefaultTransportOptions());
}

// One entry of a version discovery answer.
struct VersionEntry {
  std::string id, status, endpoint;  // endpoint: the last "self" link, ending in "/"
};

base::Result<std::vector<VersionEntry>> ReadVersions(const json::Value& root) {
  std::vector<VersionEntry> entries;
  if (root.is_null()) return entries;
  if (!root.is_object()) return json::TypeError(root, "", "response");
  const json::Value* versions = json::Field(root, "versions");
  if (versions == nullptr || versions->is_null()) return entries;
  if (!versions->is_object()) return json::TypeError(*versions, "versions", "versionList");
  const json::Value* values = json::Field(*versions, "values");
  if (values == nullptr || values->is_null()) return entries;
  if (!values->is_array()) return json::TypeError(*values, "versions.values", "[]version");
  for (size_t i = 0; i < values->size(); ++i) {
    const json::Value& v = (*values)[i];
    const std::string where = base::format::Sprintf("versions.values[%d]", i);
    VersionEntry e;
    if (v.is_null()) {
      entries.push_back(e);
      continue;
    }
    if (!v.is_object()) return json::TypeError(v, where, "version");
    if (base::Error err = json::ReadString(json::Field(v, "id"), where + ".id", &e.id)) return err;
    if (base::Error err = json::ReadString(json::Field(v, "status"), where + ".status", &e.status))
      return err;
    const json::Value* links = json::Field(v, "links");
    if (links != nullptr && !links->is_null()) {
      if (!links->is_array()) return json::TypeError(*links, where + ".links", "[]link");
      for (size_t j = 0; j < links->size(); ++j) {
        const json::Value& l = (*links)[j];
        const std::string lwhere = base::format::Sprintf("%s.links[%d]", where, j);
        if (l.is_null()) continue;
        if (!l.is_object()) return json::TypeError(l, lwhere, "link");
        std::string href, rel;
        if (base::Error err = json::ReadString(json::Field(l, "href"), lwhere + ".href", &href)) return err;
        if (base::Error err = json::ReadString(json::Field(l, "rel"), lwhere + ".rel", &rel)) return err;
        if (rel == "self") e.endpoint = WithTrailingSlash(href);
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// The one version this client speaks.
constexpr char kV3ID[] = "v3";
constexpr char kV3Suffix[] = "/v3/";

constexpr char kNoCatalogue[] = "no service catalogue to look the identity endpoint up in";

}  // namespace

httpclient::TransportOptions DefaultTransportOptions() {
  httpclient::TransportOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.http2 = true;
  return o;
}

base::Error StatusError(int status, const std::string& method, const std::string& url,
                        const std::string& body, const std::vector<int>& ok_codes,
                        bool detailed_bad_request) {
  auto make = [status](std::string text, base::ErrorKind kind = base::ErrorKind::kGeneric) {
    return base::Error(std::move(text), kind, status);
  };
  switch (status) {
    case 400:
      if (detailed_bad_request) {
        return make(base::format::Sprintf("Bad request with: [%s %s], error message: %s", method, url, body));
      }
      return make("Invalid request due to incorrect syntax or missing required parameters.");
    case 401:
      return make("Authentication failed", base::ErrorKind::kUnauthorized);
    case 403:
      return make(base::format::Sprintf("Request forbidden: [%s %s], error message: %s", method, url, body));
    case 404:
      return make("Resource not found");
    case 405:
      return make("Method not allowed");
    case 408:
      return make("The server timed out waiting for the request");
    case 429:
      return make(
          "Too many requests have been sent in a given amount of time. Pause requests, wait up to one "
          "minute, and "
          "try again.");
    case 500:
      return make("Internal Server Error");
    case 503:
      return make(
          "The service is currently unable to handle the request due to a temporary overloading or "
          "maintenance. "
          "This is a temporary condition. Try again later.");
    default:
      return make(base::format::Sprintf(
          "Expected HTTP response code %s when accessing [%s %s], but got %d instead\n%s", CodeList(ok_codes),
          method, url, status, body));
  }
}

base::Result<httpclient::Response> ProviderClient::Request(const std::string& method, const std::string& url,
                                                           const RequestOpts& opts) const {
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.close_connection = true;
  req.headers.Set("Accept", "application/json");
  req.headers.Set("User-Agent", user_agent);
  if (opts.json_body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *opts.json_body;
  }
  for (const auto& [name, value] : opts.more_headers) {
    if (value.empty()) {
      req.headers.Del(name);
    } else {
      req.headers.Set(name, value);
    }
  }
  req.cancel = opts.cancel;
  req.timeout = opts.timeout;
  req.max_body_bytes = opts.max_body_bytes;
  auto res = http->Do(req);
  if (!res.ok() && res.value.status == 0) return res.err;
  const std::vector<int> ok = opts.ok_codes.empty() ? DefaultOkCodes(method) : opts.ok_codes;
  if (std::find(ok.begin(), ok.end(), res.value.status) == ok.end()) {
    // The status decides even when the body was cut short.
    return StatusError(res.value.status, method, url, res.value.body, ok, opts.detailed_bad_request);
  }
  return res;  // an accepted status whose body could not be read keeps its error
}

// No "/" goes between the endpoint and the first part, so the endpoint must already end in one: an
// endpoint ending in "/v3/" with {"auth", "tokens"} gives a URL ending in "/v3/auth/tokens".
std::string ServiceClient::ServiceURL(const std::vector<std::string>& parts) const {
  std::string out = endpoint;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out;
}

base::Error ChooseIdentityVersion(const ProviderClient& provider) {
  const std::string identity_endpoint = WithTrailingSlash(provider.identity_endpoint);
  // An endpoint that names the version already needs no discovery.
  const std::string_view suffix = kV3Suffix;
  if (identity_endpoint.size() >= suffix.size() &&
      identity_endpoint.compare(identity_endpoint.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return base::Error();
  }

  RequestOpts opts;
  opts.ok_codes = {200, 300};
  opts.timeout = kDiscoveryTimeout;
  auto res = provider.Request("GET", provider.identity_base, opts);
  if (!res.ok()) return res.err;
  auto parsed = json::ParseFirst(res.value.body);
  if (!parsed.ok()) return parsed.err;
  auto entries = ReadVersions(parsed.value);
  if (!entries.ok()) return entries.err;

  const VersionEntry* chosen = nullptr;
  for (const VersionEntry& e : entries.value) {
    if (e.id.find(kV3ID) == std::string::npos) continue;
    // An entry for exactly the configured endpoint wins at once.
    if (e.endpoint == identity_endpoint) return base::Error();
    const std::string& status = e.status;
    if (chosen == nullptr && (base::EqualFold(status, "current") || base::EqualFold(status, "supported") ||
                              base::EqualFold(status, "stable"))) {
      chosen = &e;
    }
  }
  if (chosen == nullptr) {
    return base::Errorf("No supported version available from endpoint %s", provider.identity_base);
  }
  if (chosen->endpoint.empty()) {
    return base::Errorf("Endpoint missing in version %s response from %s", kV3ID, provider.identity_base);
  }
  return base::Error();
}

base::Result<std::shared_ptr<ProviderClient>> createIdentityV3Provider(
    const AuthOptions& options, std::shared_ptr<const httpclient::Client> transport) {
  auto base = IdentityBaseRemovingVersion(options.IdentityEndpoint);
  if (!base.ok()) return base.err;
  auto provider = std::make_shared<ProviderClient>(WithTrailingSlash(options.IdentityEndpoint), base.value,
                                                   OrDefault(std::move(transport)));
  if (base::Error err = ChooseIdentityVersion(*provider)) {
    return base::Errorf("Unable to find identity API v3 version : %v", err);
  }
  return provider;
}

base::Result<std::shared_ptr<ProviderClient>> NewProviderClient(
    const std::string& identity_endpoint, std::shared_ptr<const httpclient::Client> transport) {
  auto base = IdentityBaseCuttingVersion(identity_endpoint);
  if (!base.ok()) return base.err;
  auto provider = std::make_shared<ProviderClient>(WithTrailingSlash(identity_endpoint), base.value,
                                                   OrDefault(std::move(transport)));
  return provider;
}

base::Result<ServiceClient> NewIdentityV3(std::shared_ptr<ProviderClient> provider,
                                          const EndpointOpts& opts) {
  if (!opts.empty()) return base::Error(kNoCatalogue);
  std::string endpoint = provider->identity_base + "v3/";
  return ServiceClient(std::move(provider), std::move(endpoint));
}

base::Result<ServiceClient> NewIdentityV3AtEndpoint(const ProviderClient& provider,
                                                    const EndpointOpts& opts) {
  if (!opts.empty()) return base::Error(kNoCatalogue);
  return ServiceClient(std::make_shared<const ProviderClient>(provider.identity_endpoint,
                                                              provider.identity_endpoint, provider.http),
                       provider.identity_endpoint);
}

}  // namespace openstack
