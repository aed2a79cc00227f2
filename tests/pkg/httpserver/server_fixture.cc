/*
 * Starts an HTTPS server on a free loopback port, with handlers that echo, sleep, wait or throw,
 * and lets a test wait for what those handlers have seen. Handlers and test meet through sets and
 * counts guarded by mu_, with cv_ waking the waiters; log lines are polled for instead. The
 * constructor writes the key files, sets the routes, listens and only then starts the serving
 * thread, and the destructor shuts down before the shared state goes.
 */
#include "tests/pkg/httpserver/server_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <stop_token>

#include "pkg/base/strings.h"
#include "tests/support/stub_server.h"

namespace httpserver_test {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

void Echo(ResponseWriter& w, const Request& r) {
  std::string out;
  out += "method: " + r.method + "\n";
  out += "path: " + r.path + "\n";
  out += "query: " + r.raw_query + "\n";
  out += "proto: " + r.proto + "\n";
  out += "remote: " + r.remote_addr + "\n";
  out += "host: " + r.host + "\n";
  out += "x-test: " + r.header.Get("x-test") + "\n";
  out += "body-bytes: " + std::to_string(r.body.size()) + "\n";
  // A larger body is told by its byte count alone, which keeps the answer to a megabyte upload
  // short.
  if (r.body.size() <= 200) out += "body: " + r.body + "\n";
  w.header().Set("Content-Type", "text/plain");
  w.header().Set("X-Echo", "yes");
  w.Write(out);
}

}  // namespace

std::map<std::string, std::string> EchoFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

TestServer::TestServer(size_t max_in_flight) {
  auto pki = testsupport::MakeTestPKI("httpserver test CA");
  ca_file_ = tmp_.Write("ca.pem", pki.ca_cert_pem);
  std::string cert = tmp_.Write("cert.pem", pki.server_cert_pem);
  std::string key = tmp_.Write("key.pem", pki.server_key_pem);

  router_.Handle("/echo", Echo);
  router_.Handle("/slow", [](ResponseWriter& w, const Request& r) {
    int ms = 0;
    size_t at = ("&" + r.raw_query).find("&ms=");
    // The added "&" lets ms come first and shifts positions by one: in "id=5&ms=300" at is 5, and
    // the digits start at 5 + 3 = 8 of raw_query.
    if (at != std::string::npos) ms = std::atoi(r.raw_query.c_str() + at + 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Echo(w, r);
  });
  router_.Handle("/block", [this](ResponseWriter& w, const Request& r) {
    std::unique_lock lock(mu_);
    ++blocked_[r.raw_query];
    cv_.notify_all();
    // The wait gives up mu_, so /release can get in. Keys stay in released_, so a release that
    // came first also counts, and a key works once per server.
    bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_.count(r.raw_query) > 0; });
    w.Write(ok ? "released" : "not released");
  });
  router_.Handle("/release", [this](ResponseWriter& w, const Request& r) {
    {
      std::lock_guard lock(mu_);
      released_.insert(r.raw_query);
    }
    cv_.notify_all();
    w.Write("ok");
  });
  router_.Handle("/cancel", [this](ResponseWriter& w, const Request& r) {
    // Registered before the lock is taken: it runs at once when the token has
    // fired already.
    std::stop_callback wake(r.cancel, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    // Declared after wake, so it unlocks first on return: the destructor of wake waits for a
    // callback running on another thread, and that callback needs mu_.
    std::unique_lock lock(mu_);
    ++blocked_[r.raw_query];
    cv_.notify_all();
    bool fired = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return r.cancel.stop_requested(); });
    if (fired) cancelled_.insert(r.raw_query);
    cv_.notify_all();
    w.Write(fired ? "cancelled" : "not cancelled");
  });
  router_.Handle("/throw", [](ResponseWriter&, const Request&) -> void { throw std::runtime_error("boom"); });

  httpserver::Options opts;
  opts.address = "127.0.0.1:0";
  opts.cert_file = cert;
  opts.key_file = key;
  opts.handler = router_.AsHandler();
  opts.quick_handler = [](ResponseWriter& w, const Request& r) {
    if (r.path == "/quick-throw") throw std::runtime_error("quick boom");
    // False hands the request on to the router's handler.
    if (r.path != "/quick") return false;
    w.Write("quick " + r.proto + "\n");
    return true;
  };
  opts.max_in_flight = max_in_flight;
  opts.log = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    log_.emplace_back(line);
  };
  server_ = std::make_unique<httpserver::Server>(std::move(opts));
  // Port 0 leaves the choice to the system, so port_ can be read only after Listen, and is set
  // before the serving thread starts.
  if (auto err = server_->Listen()) throw std::runtime_error(err.message());
  port_ = server_->port();
  serve_ = std::thread([this] {
    auto err = server_->ServeTLS();
    if (err.message() != "http: Server closed") ADD_FAILURE() << "ServeTLS: " << err.message();
  });
}

TestServer::~TestServer() {
  server_->Shutdown();
  serve_.join();
  // Members die in reverse order, which would take mu_ and log_ before server_; the server goes
  // first because its callbacks use them.
  server_.reset();
}

std::string TestServer::URL(const std::string& path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

std::vector<std::string> TestServer::LogLines() const {
  std::lock_guard lock(mu_);
  return log_;
}

bool TestServer::WaitForBlocked(const std::string& key) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return blocked_.count(key) > 0; });
}

bool TestServer::WaitForCancelled(const std::string& key) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return cancelled_.count(key) > 0; });
}

bool TestServer::WaitForLog(const std::string& part) const {
  for (int i = 0; i < 1000; ++i) {
    // Searches a copy from the start, so a line logged before the call matches too.
    for (const auto& l : LogLines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

CurlResult TestServer::Curl(const std::vector<std::string>& args, const std::string& path) const {
  // Keeps curl from folding "/../" itself, so the server sees the path as written.
  std::vector<std::string> all = {"--path-as-is"};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::Curl(tmp_.path(), ca_file_, all, URL(path));
}

}  // namespace httpserver_test
