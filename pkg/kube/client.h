// Kubernetes API client: the operations the service needs on the core v1 and
// rbac.authorization.k8s.io v1 APIs, over pkg/httpclient.
//
// Requests and answers are JSON. A request has no time limit unless its
// caller gives one (CallOptions; a dead peer is still noticed while
// connecting and during the TLS handshake); the caller's stop token abandons
// it. An answer body over kMaxAnswerBytes, or a watch event over
// kMaxWatchEventBytes, is an error. Each API group
// ("" for core, "rbac.authorization.k8s.io", and the version endpoint apart)
// has its own token bucket of 5 requests per second with bursts of 10; a
// request beyond it waits for its turn. A watch takes one token when it starts.
//
// Errors: transport failures keep httpclient's text; an answer outside 2xx
// gives the message of the Status the server sent (for example `namespaces
// "x" not found`), with kind kNotFound when its reason is NotFound or the
// status is 404, and http_status set. Object names and namespaces go into the
// URL path, so one that cannot be a path segment ("", ".", "..", or holding
// "/" or "%") is refused before anything is sent or any token is taken; other
// characters are percent-escaped.
//
// Thread safety: a Client is immutable after New except for its token buckets,
// which are synchronised; share it freely (std::shared_ptr).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/kube/config.h"
#include "pkg/kube/objects.h"
#include "pkg/kube/rate_limiter.h"
#include "pkg/kube/watch_source.h"

namespace kube {

inline constexpr double kDefaultQPS = 5;
inline constexpr int kDefaultBurst = 10;
// The largest answer body read, and the largest line (one event) of a watch.
inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;
inline constexpr size_t kMaxWatchEventBytes = size_t{16} << 20;

// What bounds one call: the caller's stop token (a stopped call fails with
// httpclient's "context canceled" text) and a limit of the whole call, zero
// for none.
struct CallOptions {
  std::stop_token cancel;
  std::chrono::milliseconds timeout{0};
};

class Client {
 public:
  // `clock` paces the token buckets.
  static base::Result<std::shared_ptr<Client>> New(const RestConfig& config,
                                                   std::shared_ptr<const Clock> clock = Clock::Real());

  const std::string& host() const { return host_; }

  // GET /version.
  base::Result<ServerVersionInfo> ServerVersion() const;

  base::Result<ConfigMap> GetConfigMap(std::string_view namespace_name, std::string_view name) const;
  // The ConfigMaps of one namespace, with the list's resource version.
  base::Result<ConfigMapList> ListConfigMaps(std::string_view namespace_name) const;
  // Watches the ConfigMaps of one namespace from `resource_version`, handing
  // each event to `on_event` on the calling thread; bookmarks (asked for) come
  // as kBookmark with only object.resource_version set. Blocks until the
  // server ends the stream (after about `timeout_seconds`; 0 leaves it to the
  // server) or sends an ERROR event (handed on as kError with the Status's
  // code, reason and message), until `on_event` returns false or
  // `should_stop` (polled at least every 100 ms; may be empty) turns true: all
  // without an error. The request failing (a refused resource version gives
  // http_status 410) or the stream breaking off is an error.
  base::Error WatchConfigMaps(std::string_view namespace_name, std::string_view resource_version,
                              int timeout_seconds, const std::function<bool(const WatchEvent&)>& on_event,
                              const std::function<bool()>& should_stop) const;

  // No error when the namespace exists; kNotFound when it does not.
  base::Error GetNamespace(std::string_view name, const CallOptions& call = {}) const;
  // Creates a namespace whose metadata holds only its name.
  base::Error CreateNamespace(std::string_view name, const CallOptions& call = {}) const;

  base::Result<std::vector<RoleBinding>> ListRoleBindings(std::string_view namespace_name,
                                                          const CallOptions& call = {}) const;
  // Creates `binding` (its name, subjects and role reference) in `namespace_name`.
  base::Error CreateRoleBinding(std::string_view namespace_name, const RoleBinding& binding,
                                const CallOptions& call = {}) const;
  // Deletes by name, with empty delete options.
  base::Error DeleteRoleBinding(std::string_view namespace_name, std::string_view name,
                                const CallOptions& call = {}) const;

 private:
  Client(const RestConfig& config, std::shared_ptr<const Clock> clock);

  struct Answer {
    int status = 0;
    std::string body;
  };
  // One paced exchange; an answer outside 2xx becomes an error.
  base::Result<Answer> Send(std::string_view group, const std::string& method, const std::string& path,
                            const std::string& body, const CallOptions& call = {}) const;
  httpclient::Request MakeRequest(const std::string& method, const std::string& path) const;
  TokenBucket& Bucket(std::string_view group) const;

  const std::string host_;
  std::string authorization_;  // the Authorization header value, "" for none
  httpclient::Client http_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex buckets_mu_;
  mutable std::map<std::string, std::unique_ptr<TokenBucket>, std::less<>>
      buckets_;  // guarded by buckets_mu_
};

// How long the server is asked to keep each watch open, picked at random in
// [min_seconds, max_seconds] (at least 1 s).
struct WatchTimeout {
  int min_seconds = 300;
  int max_seconds = 600;
};

// The list-and-watch source of the watch cache over `client`: the ConfigMaps
// of `namespace_name` alone, each watch asking the server to end it after
// `watch_timeout` (by default 5 to 10 minutes) so that it is renewed now and
// then.
std::unique_ptr<ConfigMapSource> NewConfigMapSource(std::shared_ptr<const Client> client,
                                                    std::string namespace_name,
                                                    WatchTimeout watch_timeout = {});

// Whether `name` may stand as one segment of a request path; the error says
// why not, naming `what` ("namespace", "name").
base::Error CheckPathSegment(std::string_view what, std::string_view name);

}  // namespace kube
