/*
 * Drives a real Keystone over its v3 REST API for tests. KeystoneFromEnv builds the settings that
 * the constructor takes. Every request ends in Send, which holds the retry loop: token requests
 * reach it through RequestToken, admin calls through Admin, and the two calls that need other
 * headers build their own request. Send hands back the status it ends with, so the check against
 * the expected success code sits in the methods above it. The admin token and the domain id are
 * fetched on first use and then kept under mu_.
 */
#include "tests/support/keystone_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

using nlohmann::json;

std::string Env(const char* name, const std::string& def = "") {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so `NAME=` gives the default too.
  return v != nullptr && *v != '\0' ? v : def;
}

// Drops every slash at the end, so that paths starting with one can be appended: "host/v3//"
// becomes "host/v3".
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

[[noreturn]] void Fail(const httpclient::Request& req, const httpclient::Response& res) {
  throw std::runtime_error("keystone fixture: " + req.method + " " + req.url + " answered " +
                           std::to_string(res.status) + ": " + res.body);
}

json Parse(const httpclient::Response& res) {
  // The last argument turns parse exceptions off. Bad input comes back as a discarded value
  // instead, which lets the error below quote the body.
  json j = json::parse(res.body, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("keystone fixture: answer is no JSON: " + res.body);
  return j;
}

httpclient::TransportOptions Direct() {
  httpclient::TransportOptions o;
  o.proxy_from_environment = false;  // tests may point the proxy variables elsewhere
  return o;
}

}  // namespace

std::optional<KeystoneEnv> KeystoneFromEnv() {
  std::string url = Env("VELLIMAR_TEST_KEYSTONE_URL");
  if (url.empty()) return std::nullopt;
  KeystoneEnv env;
  env.url = TrimSlash(url);
  // Keeps everything up to and including the last slash: "host/v3" gives "host/". This relies on
  // TrimSlash having run, since with "host/v3/" the cut would keep the version.
  std::string root = env.url.substr(0, env.url.rfind('/') + 1);
  env.root = Env("VELLIMAR_TEST_KEYSTONE_ROOT", root);
  env.admin_user = Env("VELLIMAR_TEST_KEYSTONE_ADMIN_USER", "admin");
  env.admin_password = Env("VELLIMAR_TEST_KEYSTONE_ADMIN_PASSWORD");
  env.admin_project = Env("VELLIMAR_TEST_KEYSTONE_ADMIN_PROJECT", "admin");
  env.domain = Env("VELLIMAR_TEST_KEYSTONE_DOMAIN", "Default");
  return env;
}

KeystoneFixture::KeystoneFixture(KeystoneEnv env) : env_(std::move(env)), client_(Direct()) {}

std::string KeystoneFixture::Unique(const std::string& prefix) {
  // The counter is shared by all fixtures of the process and so is atomic. The generator is one
  // per thread and needs no lock.
  static std::atomic<int> counter{0};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  // The mask leaves 32 bits, so the text is always eight hex digits: 0x2a prints as 0000002a.
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + buf;
}

httpclient::Response KeystoneFixture::Send(httpclient::Request req) {
  req.headers.Set("Accept", "application/json");
  if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
  // Ten retries at most, eleven tries in all, counted together for transport errors and 5xx
  // answers. Transport errors wait a flat 300 ms; 5xx waits grow from 200 ms to 2 s, about 11 s if
  // every try gets one. When the tries run out, a transport error throws, but a 5xx answer is
  // returned to the caller.
  for (int attempt = 0;; ++attempt) {
    auto res = client_.Do(req);
    if (!res.ok()) {
      if (attempt < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        continue;
      }
      throw std::runtime_error("keystone fixture: " + res.err.String());
    }
    if (res.value.status >= 500 && attempt < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
      continue;
    }
    return res.value;
  }
}

httpclient::Response KeystoneFixture::RequestToken(const std::string& body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = env_.url + "/auth/tokens";
  req.body = body;
  return Send(req);
}

std::string KeystoneFixture::AdminToken() {
  // Held across the request, so threads arriving together wait for one token instead of each
  // fetching their own. RequestToken takes no lock, which makes this possible; Admin must not be
  // called from here, because it comes back to this method and would deadlock.
  std::lock_guard<std::mutex> l(mu_);
  if (!admin_token_.empty()) return admin_token_;
  // In these braces a list made up of pairs that start with a string becomes an object, and other
  // lists become arrays. So {"password"} turns into the array Keystone expects for methods, and
  // {{"name", x}} into an object.
  json body = {
      {"auth",
       {{"identity",
         {{"methods", {"password"}},
          {"password",
           {{"user",
             {{"name", env_.admin_user},
              {"domain", {{"name", env_.domain}}},
              {"password", env_.admin_password}}}}}}},
        {"scope", {{"project", {{"name", env_.admin_project}, {"domain", {{"name", env_.domain}}}}}}}}}};
  auto res = RequestToken(body.dump());
  if (res.status != 201) throw std::runtime_error("keystone fixture: admin token refused: " + res.body);
  // Keystone sends the token itself in this header; the body only describes it.
  admin_token_ = res.headers.Get("X-Subject-Token");
  return admin_token_;
}

// Takes mu_ through AdminToken, so callers must not hold it.
httpclient::Response KeystoneFixture::Admin(const std::string& method, const std::string& path,
                                            const std::string& body) {
  httpclient::Request req;
  req.method = method;
  req.url = env_.url + path;
  req.body = body;
  req.headers.Set("X-Auth-Token", AdminToken());
  return Send(req);
}

std::string KeystoneFixture::DomainID() {
  {
    // This lock ends with the block, before Admin needs mu_. Two threads may both find the id
    // empty and both ask; the later answer then simply overwrites the earlier.
    std::lock_guard<std::mutex> l(mu_);
    if (!domain_id_.empty()) return domain_id_;
  }
  auto res = Admin("GET", "/domains?name=" + env_.domain);
  json j = Parse(res);
  // Indexing a missing key gives null, which counts as empty, so an answer without the list ends
  // in the same error as an empty list.
  if (res.status != 200 || j["domains"].empty())
    throw std::runtime_error("keystone fixture: no domain " + env_.domain);
  std::lock_guard<std::mutex> l(mu_);
  domain_id_ = j["domains"][0]["id"].get<std::string>();
  return domain_id_;
}

KsProject KeystoneFixture::CreateProject(const std::string& prefix) {
  KsProject p;
  p.name = Unique(prefix);
  p.domain_id = DomainID();
  json body = {{"project", {{"name", p.name}, {"domain_id", p.domain_id}, {"enabled", true}}}};
  auto res = Admin("POST", "/projects", body.dump());
  if (res.status != 201) throw std::runtime_error("keystone fixture: create project: " + res.body);
  p.id = Parse(res)["project"]["id"].get<std::string>();
  return p;
}

KsUser KeystoneFixture::CreateUser(const std::string& prefix) {
  KsUser u;
  u.name = Unique(prefix);
  u.password = Unique("pw");
  u.domain_id = DomainID();
  u.domain_name = env_.domain;
  json body = {
      {"user", {{"name", u.name}, {"domain_id", u.domain_id}, {"password", u.password}, {"enabled", true}}}};
  auto res = Admin("POST", "/users", body.dump());
  if (res.status != 201) throw std::runtime_error("keystone fixture: create user: " + res.body);
  u.id = Parse(res)["user"]["id"].get<std::string>();
  return u;
}

KsRole KeystoneFixture::CreateRole(const std::string& prefix) {
  KsRole r;
  r.name = Unique(prefix);
  // No domain is sent, which in Keystone makes the role global instead of tied to one domain.
  json body = {{"role", {{"name", r.name}}}};
  auto res = Admin("POST", "/roles", body.dump());
  if (res.status != 201) throw std::runtime_error("keystone fixture: create role: " + res.body);
  r.id = Parse(res)["role"]["id"].get<std::string>();
  return r;
}

void KeystoneFixture::Grant(const KsProject& project, const KsUser& user, const KsRole& role) {
  auto res = Admin("PUT", "/projects/" + project.id + "/users/" + user.id + "/roles/" + role.id);
  if (res.status != 204) throw std::runtime_error("keystone fixture: grant role: " + res.body);
}

void KeystoneFixture::DisableUser(const KsUser& user) {
  // PATCH changes only the fields it carries, so name and password stay as they were.
  json body = {{"user", {{"enabled", false}}}};
  auto res = Admin("PATCH", "/users/" + user.id, body.dump());
  if (res.status != 200) throw std::runtime_error("keystone fixture: disable user: " + res.body);
}

std::string KeystoneFixture::ProjectToken(const KsUser& user, const KsProject& project) {
  // An id names the user on its own. AdminToken logs in by name, which is unique only within a
  // domain, and must send the domain as well.
  json body = {{"auth",
                {{"identity",
                  {{"methods", {"password"}},
                   {"password", {{"user", {{"id", user.id}, {"password", user.password}}}}}}},
                 {"scope", {{"project", {{"id", project.id}}}}}}}};
  auto res = RequestToken(body.dump());
  if (res.status != 201) throw std::runtime_error("keystone fixture: project token: " + res.body);
  return res.headers.Get("X-Subject-Token");
}

std::string KeystoneFixture::UnscopedToken(const KsUser& user) {
  // There is no scope here, and CreateUser sets no default project that Keystone could fall back
  // on, so the token comes out unscoped.
  json body = {{"auth",
                {{"identity",
                  {{"methods", {"password"}},
                   {"password", {{"user", {{"id", user.id}, {"password", user.password}}}}}}}}}};
  auto res = RequestToken(body.dump());
  if (res.status != 201) throw std::runtime_error("keystone fixture: unscoped token: " + res.body);
  return res.headers.Get("X-Subject-Token");
}

void KeystoneFixture::RevokeToken(const std::string& token) {
  httpclient::Request req;
  req.method = "DELETE";
  req.url = env_.url + "/auth/tokens";
  // X-Auth-Token says who asks and X-Subject-Token which token dies. Admin has no way to pass the
  // second header.
  req.headers.Set("X-Auth-Token", AdminToken());
  req.headers.Set("X-Subject-Token", token);
  auto res = Send(req);
  if (res.status != 204) Fail(req, res);
}

KsAppCredential KeystoneFixture::CreateAppCredential(const KsUser& user, const KsProject& project,
                                                     const std::string& prefix) {
  KsAppCredential a;
  a.name = Unique(prefix);
  json body = {{"application_credential", {{"name", a.name}}}};
  httpclient::Request req;
  req.method = "POST";
  req.url = env_.url + "/users/" + user.id + "/application_credentials";
  req.body = body.dump();
  req.headers.Set("X-Auth-Token", ProjectToken(user, project));
  auto res = Send(req);
  if (res.status != 201) Fail(req, res);
  json j = Parse(res)["application_credential"];
  a.id = j["id"].get<std::string>();
  // Keystone shows the secret in this one answer and never again.
  a.secret = j["secret"].get<std::string>();
  return a;
}

}  // namespace testsupport
