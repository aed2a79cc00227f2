// The webhook's review logic: TokenReview and SubjectAccessReview documents
// in, the same documents with their status out.
//
// The request document is read as a generic tree and the answer is made by
// changing it in place, so members this endpoint does not know go back to
// the API server as they came.
#include "pkg/identity/keystone/webhook.h"

#include <utility>

#include "pkg/base/format.h"
#include "pkg/klog/klog.h"

namespace keystone {

namespace {

constexpr char kAuthenticationV1beta1[] = "authentication.k8s.io/v1beta1";
constexpr char kAuthorizationV1beta1[] = "authorization.k8s.io/v1beta1";

// "a string", "an object", ... for the messages about malformed documents.
std::string Described(const json::Value& v) {
  const std::string kind = json::KindName(v);
  if (kind == "null") return kind;
  if (kind == "array") return "a list";
  if (kind == "bool") return "a boolean";
  return (kind == "object" ? "an " : "a ") + kind;
}

base::Error Missing(const std::string& path) { return base::Errorf("missing %s", path); }

base::Error WrongShape(const std::string& path, std::string_view want, const json::Value& found) {
  return base::Errorf("%s must be %s, not %s", path, want, Described(found));
}

// The member `name` of `object`, or nullptr.
const json::Value* Member(const json::Value& object, const std::string& name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A string member that must be there.
base::Error RequiredString(const json::Value& object, const std::string& name, const std::string& path,
                           std::string* out) {
  const json::Value* v = Member(object, name);
  if (v == nullptr) return Missing(path);
  if (!v->is_string()) return WrongShape(path, "a string", *v);
  *out = v->get<std::string>();
  return {};
}

// A string member that may be absent (leaving `out` empty) but is a string
// when present.
base::Error OptionalString(const json::Value& object, const std::string& name, const std::string& path,
                           std::string* out) {
  const json::Value* v = Member(object, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongShape(path, "a string", *v);
  *out = v->get<std::string>();
  return {};
}

// The strings of a list, in their order. `path` names the list in a
// message; it is only called when there is something wrong to report.
template <typename PathFunc>
base::Error StringList(const json::Value& v, const PathFunc& path, std::vector<std::string>* out) {
  if (!v.is_array()) return WrongShape(path(), "a list of strings", v);
  out->reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) return WrongShape(path() + "[" + std::to_string(i) + "]", "a string", v[i]);
    out->push_back(v[i].get<std::string>());
  }
  return {};
}

WebhookAnswer JSONAnswer(int status, std::string body) { return {status, kJSONContentType, std::move(body)}; }

WebhookAnswer Refusal(std::string message, int status) {
  return {status, kPlainTextContentType, std::move(message)};
}

WebhookAnswer BadRequest(const base::Error& err) { return Refusal(err.message(), 400); }

json::OrderedValue UserInfoJSON(const userInfo& u) {
  json::OrderedValue o = json::OrderedValue::object();
  o["username"] = u.Username;
  o["uid"] = u.UID;
  o["groups"] = u.Groups ? json::OrderedValue(*u.Groups) : json::OrderedValue(nullptr);
  if (u.Extra) {
    json::OrderedValue extra = json::OrderedValue::object();
    for (const auto& [key, values] : *u.Extra) extra[key] = values;  // std::map: byte order
    o["extra"] = std::move(extra);
  } else {
    o["extra"] = nullptr;
  }
  return o;
}

// The TokenReview answer: the request document with its status replaced by
// {authenticated, user}, whose fields keep their fixed order while every
// generic object around them is written in byte order.
WebhookAnswer TokenReviewAnswer(json::Value& data, bool authenticated, const userInfo& u, int status) {
  data["status"] = nullptr;  // takes the member's place in byte order
  json::OrderedValue answer = json::ToOrdered(data);
  json::OrderedValue st = json::OrderedValue::object();
  st["authenticated"] = authenticated;
  st["user"] = UserInfoJSON(u);
  answer["status"] = std::move(st);
  return JSONAnswer(status, json::WriteIndented(answer));
}

// The user info in its default printed form: &{name uid [groups] map[key:[values]]}.
std::string DefaultForm(const std::optional<userInfo>& u) {
  if (!u) return "<nil>";
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s + "]";
  };
  std::string s = "&{" + u->Username + " " + u->UID + " " +
                  list(u->Groups.value_or(std::vector<std::string>{})) + " map[";
  if (u->Extra) {
    bool first = true;
    for (const auto& [k, v] : *u->Extra) {
      s += (first ? "" : " ") + k + ":" + list(v);
      first = false;
    }
  }
  return s + "]}";
}

// The authorisation attributes of a SubjectAccessReview. A malformed member
// is refused with the HTTP status 400; no attribute member at all with the
// 500 "unable to find attributes". The error carries the status.
base::Result<Attributes> ReadAttributes(const json::Value& data) {
  auto refuse = [](const base::Error& err) {
    return base::Error(err.message(), base::ErrorKind::kGeneric, 400);
  };
  const json::Value* spec = Member(data, "spec");
  if (spec == nullptr) return refuse(Missing("spec"));
  if (!spec->is_object()) return refuse(WrongShape("spec", "an object", *spec));

  Attributes a;
  userInfo& u = a.User;
  if (auto err = RequiredString(*spec, "user", "spec.user", &u.Username)) return refuse(err);
  const json::Value* group = Member(*spec, "group");
  if (group == nullptr) return refuse(Missing("spec.group"));
  std::vector<std::string> groups;
  if (auto err = StringList(
          *group, [] { return std::string("spec.group"); }, &groups))
    return refuse(err);
  if (!groups.empty()) u.Groups = std::move(groups);
  const json::Value* extra = Member(*spec, "extra");
  if (extra != nullptr && extra->is_object()) {
    ExtraMap m;
    for (const auto& [key, value] : extra->items()) {
      std::vector<std::string> values;
      auto path = [&key = key] { return "spec.extra[" + base::format::Quote(key) + "]"; };
      if (auto err = StringList(value, path, &values)) return refuse(err);
      if (!values.empty()) m[key] = std::move(values);
    }
    u.Extra = std::move(m);
  }

  if (const json::Value* ra = Member(*spec, "resourceAttributes")) {
    const std::string p = "spec.resourceAttributes";
    if (!ra->is_object()) return refuse(WrongShape(p, "an object", *ra));
    a.ResourceRequest = true;
    for (auto [name, field] : {std::pair{"verb", &a.Verb},
                               {"namespace", &a.Namespace},
                               {"group", &a.APIGroup},
                               {"version", &a.APIVersion},
                               {"resource", &a.Resource},
                               {"name", &a.Name}}) {
      if (auto err = OptionalString(*ra, name, p + "." + name, field)) return refuse(err);
    }
  } else if (const json::Value* nra = Member(*spec, "nonResourceAttributes")) {
    const std::string p = "spec.nonResourceAttributes";
    if (!nra->is_object()) return refuse(WrongShape(p, "an object", *nra));
    if (auto err = OptionalString(*nra, "verb", p + ".verb", &a.Verb)) return refuse(err);
    if (auto err = OptionalString(*nra, "path", p + ".path", &a.Path)) return refuse(err);
  } else {
    return base::Error("unable to find attributes", base::ErrorKind::kGeneric, 500);
  }
  return a;
}

}  // namespace

Webhook::Webhook(const Authenticator& authn, Authorizer& authz, Syncer& syncer)
    : authn_(authn), authz_(authz), syncer_(syncer) {}

// The request document read as far as its kind, or the refusal of a document
// that does not get that far.
struct Webhook::Reading {
  std::optional<WebhookAnswer> refusal;
  json::Value data;
  std::string api_version;
  std::string kind;
};

Webhook::Reading Webhook::Read(std::string_view body) {
  Reading r;
  auto parsed = json::ParseFirst(body);
  if (!parsed.ok()) {
    r.refusal = Refusal(parsed.err.message(), 500);
    return r;
  }
  r.data = std::move(parsed.value);
  const json::Value& data = r.data;
  if (data.is_null()) {
    r.refusal = BadRequest(base::Error("the request document must be an object, not null"));
  } else if (!data.is_object()) {
    r.refusal = Refusal(
        base::format::Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                              json::KindName(data)),
        500);
  } else if (auto err = RequiredString(data, "apiVersion", "apiVersion", &r.api_version)) {
    r.refusal = BadRequest(err);
  } else if (auto err2 = RequiredString(data, "kind", "kind", &r.kind)) {
    r.refusal = BadRequest(err2);
  } else if (r.api_version != kAuthenticationV1beta1 && r.api_version != kAuthorizationV1beta1) {
    r.refusal = Refusal(base::format::Sprintf("unknown apiVersion %q", r.api_version), 400);
  }
  return r;
}

WebhookAnswer Webhook::Review(std::string_view body, std::stop_token cancel) {
  Reading r = Read(body);
  if (r.refusal) return std::move(*r.refusal);
  return Decide(r, cancel);
}

std::optional<WebhookAnswer> Webhook::QuickReview(std::string_view body) {
  if (body.size() > kQuickBodyBytes || klog::VEnabled(4)) return std::nullopt;
  Reading r = Read(body);
  if (r.refusal) return std::move(r.refusal);
  if (r.kind == "TokenReview") return std::nullopt;
  if (r.kind == "SubjectAccessReview" && authz_.PolicyCount() > kQuickPolicies) return std::nullopt;
  return Decide(r, {});
}

WebhookAnswer Webhook::Decide(Reading& r, std::stop_token cancel) {
  json::Value& data = r.data;
  if (r.kind == "TokenReview") {
    const json::Value* spec = Member(data, "spec");
    if (spec == nullptr) return BadRequest(Missing("spec"));
    if (!spec->is_object()) return BadRequest(WrongShape("spec", "an object", *spec));
    std::string token;
    if (auto err = RequiredString(*spec, "token", "spec.token", &token)) return BadRequest(err);

    std::optional<userInfo> user;
    WebhookAnswer answer = authenticateToken(token, data, cancel, &user);
    // The answer is made; the API server gets it once the review has
    // returned, so the synchronisation is part of its wait.
    if (user && syncer_.HasSyncConfig()) {
      // The run is abandoned with the request when the API server goes away.
      if (auto err = syncer_.syncData(*user, cancel)) {
        KLOG(ERROR) << base::format::Sprintf("an error occurred during data synchronization: %v", err);
      }
    }
    return answer;
  }
  if (r.kind == "SubjectAccessReview") return authorizeToken(data);
  return Refusal(base::format::Sprintf("unknown kind/apiVersion %q %q", r.kind, r.api_version), 400);
}

WebhookAnswer Webhook::authenticateToken(const std::string& token, json::Value& data, std::stop_token cancel,
                                         std::optional<userInfo>* user) {
  base::Result<userInfo> res = authn_.AuthenticateToken(token, cancel);
  if (res.ok()) *user = res.value;
  // Never the token itself.
  KLOG_V(4) << base::format::Sprintf("authenticateToken : %v, %v\n", DefaultForm(*user), res.err);
  if (*user) return TokenReviewAnswer(data, true, **user, 200);
  return TokenReviewAnswer(data, false, userInfo{}, 401);
}

WebhookAnswer Webhook::authorizeToken(json::Value& data) {
  KLOG_V(4) << base::format::Sprintf("authorizeToken data : %s\n", json::WriteIndented(data));
  base::Result<Attributes> read = ReadAttributes(data);
  if (!read.ok()) return Refusal(read.err.message(), read.err.http_status());

  Decision decision = Decision::kDeny;  // an empty policy list denies everything
  if (!authz_.PolicyListEmpty()) {
    AuthorizeResult res = authz_.Authorize(read.value);
    KLOG_V(4) << base::format::Sprintf("<<<< authorizeToken: %v, %v, %v\n", static_cast<int>(res.decision),
                                       res.reason, res.err);
    decision = res.decision;
  }

  data.erase("spec");
  json::Value status = json::Value::object();
  status["allowed"] = decision == Decision::kAllow;
  data["status"] = std::move(status);
  return JSONAnswer(200, json::WriteIndented(data));
}

}  // namespace keystone
