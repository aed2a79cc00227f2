#include "pkg/kube/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <utility>

#include "pkg/json/json.h"

namespace kube {

namespace {

constexpr char kCoreGroup[] = "";
constexpr char kRbacGroup[] = "rbac.authorization.k8s.io";
constexpr char kVersionGroup[] = "/version";
constexpr char kUserAgent[] = "vellimar";
constexpr size_t kMaxErrorBody = 1 << 20;
constexpr size_t kMaxWatchLine = kMaxWatchEventBytes;

using json::Member;
using json::StringMember;

// Everything but the unreserved characters (letters, digits, "-._~") is
// percent-escaped, with capital hex digits: libcurl's escaping.
std::string Escape(std::string_view s) {
  if (s.empty()) return {};  // curl would take a length of 0 as "up to the NUL"
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())), &curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

std::string EncodeBase64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<json::Value> ParseJSON(std::string_view body, std::string_view what) {
  base::Result<json::Value> j = json::ParseWhole(body);
  if (!j.ok()) return base::Errorf("unable to decode the %s answered by the server", what);
  return j;
}

// A whole number that fits an int, else 0 (every JSON number is read as a
// double).
int IntOf(const json::Value& v) {
  if (!v.is_number()) return 0;
  const double d = v.get<double>();
  if (d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) return 0;
  return static_cast<int>(d);
}

// The error for an answer outside 2xx: the message of the server's Status when
// it sent one.
base::Error StatusError(int status, std::string_view body) {
  std::string message, reason;
  if (base::Result<json::Value> j = json::ParseWhole(body); j.ok()) {
    message = StringMember(j.value, "message");
    reason = StringMember(j.value, "reason");
  }
  const bool not_found = reason == "NotFound" || status == 404;
  if (message.empty()) {
    if (status == 404) {
      message = "the server could not find the requested resource";
    } else if (!body.empty()) {
      std::string shown(body.substr(0, 256));
      message = base::format::Sprintf("an error on the server (%q) has prevented the request from succeeding",
                                      shown);
    } else {
      message = base::format::Sprintf(
          "the server responded with the status code %d but did not return more information", status);
    }
  }
  return base::Error(message, not_found ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric, status);
}

ConfigMap ConfigMapFrom(const json::Value& j) {
  ConfigMap cm;
  const json::Value& meta = Member(j, "metadata");
  cm.namespace_name = StringMember(meta, "namespace");
  cm.name = StringMember(meta, "name");
  cm.uid = StringMember(meta, "uid");
  cm.resource_version = StringMember(meta, "resourceVersion");
  const json::Value& data = Member(j, "data");
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (it->is_string()) cm.data[it.key()] = it->get<std::string>();
    }
  }
  return cm;
}

RoleBinding RoleBindingFrom(const json::Value& j) {
  RoleBinding rb;
  const json::Value& meta = Member(j, "metadata");
  rb.namespace_name = StringMember(meta, "namespace");
  rb.name = StringMember(meta, "name");
  const json::Value& subjects = Member(j, "subjects");
  if (subjects.is_array()) {
    for (const json::Value& s : subjects) {
      rb.subjects.push_back({StringMember(s, "kind"), StringMember(s, "apiGroup"), StringMember(s, "name"),
                             StringMember(s, "namespace")});
    }
  }
  const json::Value& ref = Member(j, "roleRef");
  rb.role_ref = {StringMember(ref, "apiGroup"), StringMember(ref, "kind"), StringMember(ref, "name")};
  return rb;
}

json::Value RoleBindingJSON(const RoleBinding& rb) {
  json::Value subjects = json::Value::array();
  for (const Subject& s : rb.subjects) {
    json::Value subject = {{"kind", s.kind}, {"name", s.name}};
    if (!s.api_group.empty()) subject["apiGroup"] = s.api_group;
    if (!s.namespace_name.empty()) subject["namespace"] = s.namespace_name;
    subjects.push_back(std::move(subject));
  }
  return {{"apiVersion", "rbac.authorization.k8s.io/v1"},
          {"kind", "RoleBinding"},
          {"metadata", {{"name", rb.name}}},
          {"subjects", std::move(subjects)},
          {"roleRef",
           {{"apiGroup", rb.role_ref.api_group}, {"kind", rb.role_ref.kind}, {"name", rb.role_ref.name}}}};
}

std::string RbacPath(std::string_view namespace_name) {
  return std::string("/apis/rbac.authorization.k8s.io/v1/namespaces/") + Escape(namespace_name) +
         "/rolebindings";
}

}  // namespace

// Run before a name is put into a path, so a bad one fails without sending a request or spending a
// token. Escape leaves dots as they are, so without this check ".." would reach the URL as a
// parent step. "a.b" passes; "a/b" and "" are refused. An empty error means the name is usable.
base::Error CheckPathSegment(std::string_view what, std::string_view name) {
  if (name.empty()) return base::Errorf("invalid %s: an empty %s cannot be used in a request", what, what);
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('%') != std::string_view::npos) {
    return base::Errorf("invalid %s %q: it may not be \".\" or \"..\" and may not contain \"/\" or \"%%\"",
                        what, std::string(name));
  }
  return {};
}

base::Result<std::shared_ptr<Client>> Client::New(const RestConfig& config,
                                                  std::shared_ptr<const Clock> clock) {
  if (config.host.rfind("https://", 0) != 0 && config.host.rfind("http://", 0) != 0) {
    return base::Errorf("invalid configuration: the server %q is not an http or https URL", config.host);
  }
  // The negations turn both sides into booleans, so the test is true when exactly one of the pair
  // is given. Both or neither is accepted.
  if (!config.client_cert_pem.empty() != !config.client_key_pem.empty()) {
    return base::Error(
        "invalid configuration: a client certificate needs its key, and a key its certificate");
  }
  return std::shared_ptr<Client>(new Client(config, std::move(clock)));
}

namespace {
httpclient::TransportOptions TransportFor(const RestConfig& config) {
  httpclient::TransportOptions options;
  options.ca_pem = config.ca_pem;
  options.client_cert_pem = config.client_cert_pem;
  options.client_key_pem = config.client_key_pem;
  options.insecure_skip_verify = config.insecure_skip_tls_verify;
  // No limit on a request as a whole, but a peer that never answers the
  // connection or the handshake is given up on.
  options.connect_timeout = std::chrono::seconds(30);
  // Applies to the handshake alone; a watch that has been established may stay open far longer.
  options.tls_handshake_timeout = std::chrono::seconds(10);
  options.tcp_keepalive = std::chrono::seconds(30);
  return options;
}
}  // namespace

Client::Client(const RestConfig& config, std::shared_ptr<const Clock> clock)
    : host_(config.host), http_(TransportFor(config)), clock_(std::move(clock)) {
  // A bearer token wins over a username and password. Either half of the latter is enough: user
  // "a" with password "b" gives "Basic YTpi". With no credentials the string stays empty and
  // MakeRequest leaves the header out.
  if (!config.bearer_token.empty()) {
    authorization_ = "Bearer " + config.bearer_token;
  } else if (!config.username.empty() || !config.password.empty()) {
    authorization_ = "Basic " + EncodeBase64(config.username + ":" + config.password);
  }
}

// Creates a group's bucket on first use. The lock covers only the map, so a caller waiting for a
// token does not block other groups. The returned reference stays valid as the map grows because
// the bucket is held through a unique_ptr.
TokenBucket& Client::Bucket(std::string_view group) const {
  std::lock_guard<std::mutex> lock(buckets_mu_);
  auto it = buckets_.find(group);
  if (it == buckets_.end()) {
    it = buckets_
             .emplace(std::string(group), std::make_unique<TokenBucket>(kDefaultQPS, kDefaultBurst, clock_))
             .first;
  }
  return *it->second;
}

httpclient::Request Client::MakeRequest(const std::string& method, const std::string& path) const {
  httpclient::Request request;
  request.method = method;
  request.url = host_ + path;
  request.headers.Add("Accept", "application/json");
  request.headers.Add("User-Agent", kUserAgent);
  if (!authorization_.empty()) request.headers.Add("Authorization", authorization_);
  request.max_body_bytes = kMaxAnswerBytes;
  request.max_line_bytes = kMaxWatchEventBytes;
  return request;
}

base::Result<Client::Answer> Client::Send(std::string_view group, const std::string& method,
                                          const std::string& path, const std::string& body,
                                          const CallOptions& call) const {
  httpclient::Request request = MakeRequest(method, path);
  request.cancel = call.cancel;
  request.timeout = call.timeout;
  if (!body.empty()) {
    request.headers.Add("Content-Type", "application/json");
    request.body = body;
  }
  Bucket(group).Wait();
  base::Result<httpclient::Response> response = http_.Do(request);
  if (!response.ok()) return response.err;
  if (response.value.status < 200 || response.value.status > 299) {
    return StatusError(response.value.status, response.value.body);
  }
  return Answer{response.value.status, std::move(response.value.body)};
}

base::Result<ServerVersionInfo> Client::ServerVersion() const {
  base::Result<Answer> answer = Send(kVersionGroup, "GET", "/version", "");
  if (!answer.ok()) return answer.err;
  base::Result<json::Value> j = ParseJSON(answer.value.body, "version");
  if (!j.ok()) return j.err;
  if (!j.value.is_object()) return base::Error("unable to decode the version answered by the server");
  return ServerVersionInfo{StringMember(j.value, "major"), StringMember(j.value, "minor"),
                           StringMember(j.value, "gitVersion")};
}

base::Result<ConfigMap> Client::GetConfigMap(std::string_view namespace_name, std::string_view name) const {
  if (base::Error err = CheckPathSegment("namespace", namespace_name)) return err;
  if (base::Error err = CheckPathSegment("name", name)) return err;
  base::Result<Answer> answer = Send(
      kCoreGroup, "GET", "/api/v1/namespaces/" + Escape(namespace_name) + "/configmaps/" + Escape(name), "");
  if (!answer.ok()) return answer.err;
  base::Result<json::Value> j = ParseJSON(answer.value.body, "ConfigMap");
  if (!j.ok()) return j.err;
  return ConfigMapFrom(j.value);
}

base::Result<ConfigMapList> Client::ListConfigMaps(std::string_view namespace_name) const {
  if (base::Error err = CheckPathSegment("namespace", namespace_name)) return err;
  base::Result<Answer> answer =
      Send(kCoreGroup, "GET", "/api/v1/namespaces/" + Escape(namespace_name) + "/configmaps", "");
  if (!answer.ok()) return answer.err;
  base::Result<json::Value> j = ParseJSON(answer.value.body, "ConfigMap list");
  if (!j.ok()) return j.err;
  ConfigMapList list;
  list.resource_version = StringMember(Member(j.value, "metadata"), "resourceVersion");
  const json::Value& items = Member(j.value, "items");
  if (items.is_array()) {
    for (const json::Value& item : items) list.items.push_back(ConfigMapFrom(item));
  }
  return list;
}

base::Error Client::WatchConfigMaps(std::string_view namespace_name, std::string_view resource_version,
                                    int timeout_seconds,
                                    const std::function<bool(const WatchEvent&)>& on_event,
                                    const std::function<bool()>& should_stop) const {
  if (base::Error err = CheckPathSegment("namespace", namespace_name)) return err;
  // Bookmarks carry the resource version forward while nothing in the
  // namespace changes, so that the next watch can go on from there.
  std::string path =
      "/api/v1/namespaces/" + Escape(namespace_name) + "/configmaps?watch=true&allowWatchBookmarks=true";
  if (!resource_version.empty()) path += "&resourceVersion=" + Escape(resource_version);
  if (timeout_seconds > 0) path += "&timeoutSeconds=" + std::to_string(timeout_seconds);
  httpclient::Request request = MakeRequest("GET", path);

  int status = 0;
  std::string buffer;  // a partial event line, or the body of a refusal
  base::Error failure;
  bool ended_by_us = false;

  // Hands one complete line to on_event; false ends the watch.
  auto deliver = [&](std::string_view line) -> bool {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
    base::Result<json::Value> parsed = json::ParseWhole(line);
    if (!parsed.ok() || !parsed.value.is_object()) {
      failure = base::Error("unable to decode an event from the watch stream");
      return false;
    }
    const json::Value& j = parsed.value;
    const std::string type = StringMember(j, "type");
    const json::Value& object = Member(j, "object");
    WatchEvent event;
    if (type == "ADDED") {
      event.type = WatchEventType::kAdded;
    } else if (type == "MODIFIED") {
      event.type = WatchEventType::kModified;
    } else if (type == "DELETED") {
      event.type = WatchEventType::kDeleted;
    } else if (type == "BOOKMARK") {
      event.type = WatchEventType::kBookmark;
    } else if (type == "ERROR") {
      event.type = WatchEventType::kError;
      event.status_code = IntOf(Member(object, "code"));
      event.status_reason = StringMember(object, "reason");
      event.status_message = StringMember(object, "message");
    } else {
      failure = base::Errorf("got invalid watch event type: %s", type);
      return false;
    }
    if (event.type == WatchEventType::kBookmark) {
      event.object.resource_version = StringMember(Member(object, "metadata"), "resourceVersion");
    } else if (event.type != WatchEventType::kError) {
      event.object = ConfigMapFrom(object);
    }
    const bool more = on_event(event) && event.type != WatchEventType::kError;
    if (!more) ended_by_us = true;
    return more;
  };

  auto on_data = [&](int code, std::string_view chunk) -> bool {
    status = code;
    if (code != 200) {
      if (buffer.size() < kMaxErrorBody) buffer.append(chunk.substr(0, kMaxErrorBody - buffer.size()));
      return true;
    }
    buffer.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!deliver(std::string_view(buffer).substr(start, nl - start))) return false;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxWatchLine) {
      failure = base::Error("a watch event exceeds the size limit");
      return false;
    }
    return true;
  };

  auto stop = [&]() -> bool {
    if (should_stop && should_stop()) {
      ended_by_us = true;
      return true;
    }
    return false;
  };

  Bucket(kCoreGroup).Wait();
  base::Error err = http_.Stream(request, on_data, stop);
  if (failure) return failure;
  if (ended_by_us) return {};
  if (err) return err;
  if (status != 200) return StatusError(status, buffer);
  if (!buffer.empty()) deliver(buffer);
  return failure;
}

base::Error Client::GetNamespace(std::string_view name, const CallOptions& call) const {
  if (base::Error err = CheckPathSegment("namespace", name)) return err;
  base::Result<Answer> answer = Send(kCoreGroup, "GET", "/api/v1/namespaces/" + Escape(name), "", call);
  return answer.err;
}

base::Error Client::CreateNamespace(std::string_view name, const CallOptions& call) const {
  if (base::Error err = CheckPathSegment("namespace", name)) return err;
  const json::Value body = {
      {"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", std::string(name)}}}};
  base::Result<Answer> answer =
      Send(kCoreGroup, "POST", "/api/v1/namespaces", json::WriteCompact(body), call);
  return answer.err;
}

base::Result<std::vector<RoleBinding>> Client::ListRoleBindings(std::string_view namespace_name,
                                                                const CallOptions& call) const {
  if (base::Error err = CheckPathSegment("namespace", namespace_name)) return err;
  base::Result<Answer> answer = Send(kRbacGroup, "GET", RbacPath(namespace_name), "", call);
  if (!answer.ok()) return answer.err;
  base::Result<json::Value> j = ParseJSON(answer.value.body, "RoleBinding list");
  if (!j.ok()) return j.err;
  std::vector<RoleBinding> bindings;
  const json::Value& items = Member(j.value, "items");
  if (items.is_array()) {
    for (const json::Value& item : items) bindings.push_back(RoleBindingFrom(item));
  }
  return bindings;
}

base::Error Client::CreateRoleBinding(std::string_view namespace_name, const RoleBinding& binding,
                                      const CallOptions& call) const {
  if (base::Error err = CheckPathSegment("namespace", namespace_name)) return err;
  if (base::Error err = CheckPathSegment("name", binding.name)) return err;
  base::Result<Answer> answer =
      Send(kRbacGroup, "POST", RbacPath(namespace_name), json::WriteCompact(RoleBindingJSON(binding)), call);
  return answer.err;
}

base::Error Client::DeleteRoleBinding(std::string_view namespace_name, std::string_view name,
                                      const CallOptions& call) const {
  if (base::Error err = CheckPathSegment("namespace", namespace_name)) return err;
  if (base::Error err = CheckPathSegment("name", name)) return err;
  base::Result<Answer> answer =
      Send(kRbacGroup, "DELETE", RbacPath(namespace_name) + "/" + Escape(name), "{}", call);
  return answer.err;
}

namespace {

class ClientConfigMapSource final : public ConfigMapSource {
 public:
  ClientConfigMapSource(std::shared_ptr<const Client> client, std::string namespace_name,
                        WatchTimeout watch_timeout)
      : client_(std::move(client)),
        namespace_(std::move(namespace_name)),
        watch_timeout_(watch_timeout),
        random_(std::random_device{}()) {}

  base::Result<ConfigMapList> List() override { return client_->ListConfigMaps(namespace_); }

  base::Error Watch(const std::string& resource_version,
                    const std::function<bool(const WatchEvent&)>& on_event,
                    const std::function<bool()>& should_stop) override {
    // Spread over the range, so that many watchers do not renew at once.
    const int timeout =
        std::uniform_int_distribution<int>(watch_timeout_.min_seconds, watch_timeout_.max_seconds)(random_);
    return client_->WatchConfigMaps(
        namespace_, resource_version, timeout,
        [&](const WatchEvent& event) { return on_event(event) && !(should_stop && should_stop()); },
        should_stop);
  }

 private:
  const std::shared_ptr<const Client> client_;
  const std::string namespace_;
  const WatchTimeout watch_timeout_;
  std::mt19937 random_;
};

}  // namespace

std::unique_ptr<ConfigMapSource> NewConfigMapSource(std::shared_ptr<const Client> client,
                                                    std::string namespace_name, WatchTimeout watch_timeout) {
  if (watch_timeout.min_seconds < 1) watch_timeout.min_seconds = 1;
  if (watch_timeout.max_seconds < watch_timeout.min_seconds)
    watch_timeout.max_seconds = watch_timeout.min_seconds;
  return std::make_unique<ClientConfigMapSource>(std::move(client), std::move(namespace_name), watch_timeout);
}

}  // namespace kube
