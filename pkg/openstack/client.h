// The identity client: the provider client for a Keystone URL, the choice of
// the identity API version, the identity v3 service client, and generic
// requests that judge Keystone's answer status.
//
// A ProviderClient and the ServiceClient derived from it are built once and
// then only read: every request builds its own headers and makes its own
// connection (one per request, asked to close after the answer), so a built
// client may be used from many threads at once. Requests block the calling
// thread. Neither client holds a token or a way to get one.
//
// Every request carries "Accept: application/json", the User-Agent and
// "Connection: close". An answer whose status the request does not accept is
// an error with the texts callers log (StatusError); a 401 is
// base::ErrorKind::kUnauthorized, and every such error carries its status.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/openstack/auth_options.h"

namespace openstack {

inline constexpr char kUserAgent[] = "vellimar-identity-client/1.0";

// The largest Keystone answer body read: a token document with a large
// service catalogue is well under it. A larger answer fails the request.
inline constexpr size_t kMaxAnswerBytes = size_t{8} << 20;
// Limit of the version discovery request made at start-up.
inline constexpr std::chrono::seconds kDiscoveryTimeout{30};

// The transport of a client that was given none: the system's roots, proxies
// from the environment, 30 s to connect with TCP keep-alive every 30 s, 10 s
// for the TLS handshake, HTTP/2 where the server offers it.
httpclient::TransportOptions DefaultTransportOptions();

struct RequestOpts {
  // The JSON request body, sent with "Content-Type: application/json".
  std::optional<std::string> json_body;
  // Extra headers, set in this order; an empty value means the header is
  // not sent at all.
  std::vector<std::pair<std::string, std::string>> more_headers;
  // Accepted statuses; empty means the method's usual ones (GET 200, POST and
  // PUT 201 202, PATCH 200 202 204, DELETE 202 204, HEAD 204).
  std::vector<int> ok_codes;
  // A 400 names the request and Keystone's answer ("Bad request with: ...")
  // instead of the fixed text; token creation reports it so.
  bool detailed_bad_request = false;
  // Abandons the request when stopped (the error "context canceled").
  std::stop_token cancel;
  // Limit of the whole request; zero means none.
  std::chrono::milliseconds timeout{0};
  // The largest answer body read.
  size_t max_body_bytes = kMaxAnswerBytes;
};

// The error for an answer with a status that was not accepted.
base::Error StatusError(int status, const std::string& method, const std::string& url,
                        const std::string& body, const std::vector<int>& ok_codes, bool detailed_bad_request);

class ProviderClient {
 public:
  ProviderClient(std::string identity_endpoint, std::string identity_base,
                 std::shared_ptr<const httpclient::Client> http)
      : identity_endpoint(std::move(identity_endpoint)),
        identity_base(std::move(identity_base)),
        http(std::move(http)) {}

  // The URL as given, ending in "/".
  const std::string identity_endpoint;
  // Where version discovery goes (and where token creation finds "v3/").
  const std::string identity_base;
  const std::string user_agent = kUserAgent;
  // Never null.
  const std::shared_ptr<const httpclient::Client> http;

  // One request to `url`; the answer when its status is accepted. When an
  // accepted answer's body could not be read to the end, the result holds
  // the answer's status beside the read error.
  base::Result<httpclient::Response> Request(const std::string& method, const std::string& url,
                                             const RequestOpts& opts) const;
};

// A client for one service of the provider; for identity v3 the endpoint is
// the v3 root, ending in "/".
class ServiceClient {
 public:
  ServiceClient() = default;
  ServiceClient(std::shared_ptr<const ProviderClient> provider, std::string endpoint)
      : provider(std::move(provider)), endpoint(std::move(endpoint)) {}

  const std::shared_ptr<const ProviderClient> provider;
  const std::string endpoint;

  // The endpoint followed by the parts joined with "/": ServiceURL({"auth", "tokens"}).
  std::string ServiceURL(const std::vector<std::string>& parts) const;
  base::Result<httpclient::Response> Request(const std::string& method, const std::string& url,
                                             const RequestOpts& opts) const {
    return provider->Request(method, url, opts);
  }
};

// Where a service would be looked up in a service catalogue. The identity
// client is always derived with none, so no catalogue is needed.
struct EndpointOpts {
  std::string type, name, region, availability;
  bool empty() const { return type.empty() && name.empty() && region.empty() && availability.empty(); }
};

// The provider client of the webhook: identity endpoint from the options, the
// identity base with the version text removed wherever it occurs, and the
// identity API version chosen among the one candidate v3 (a discovery request
// to the identity base unless the endpoint ends in "/v3/"). `transport` may be
// null for the default transport.
base::Result<std::shared_ptr<ProviderClient>> createIdentityV3Provider(
    const AuthOptions& options, std::shared_ptr<const httpclient::Client> transport);

// The provider client of the credential plugin: identity endpoint from the
// options, the identity base with the path cut before its version text; no
// request is made. `transport` may be null for the default transport.
base::Result<std::shared_ptr<ProviderClient>> NewProviderClient(
    const std::string& identity_endpoint, std::shared_ptr<const httpclient::Client> transport);

// The identity v3 client of a provider: endpoint the identity base followed
// by "v3/". Endpoint options other than empty would need a service catalogue,
// which these clients never have, and fail.
base::Result<ServiceClient> NewIdentityV3(std::shared_ptr<ProviderClient> provider, const EndpointOpts& opts);

// The identity v3 client of a provider whose identity endpoint is itself the
// v3 root: the endpoint is the provider's identity endpoint, and so is the
// base of the provider it holds (a copy of `provider` otherwise alike).
// Endpoint options fail as for NewIdentityV3.
base::Result<ServiceClient> NewIdentityV3AtEndpoint(const ProviderClient& provider, const EndpointOpts& opts);

// The identity version choice alone (the last step of
// createIdentityV3Provider, a discovery request unless the endpoint names
// v3), without the "Unable to find identity API v3 version" wrapping.
base::Error ChooseIdentityVersion(const ProviderClient& provider);

}  // namespace openstack
