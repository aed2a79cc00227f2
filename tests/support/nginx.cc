/*
 * Runs an installed nginx as a child process. The constructor writes its files into a new
 * temporary directory, forks, and polls the port until it accepts, so a finished object is ready
 * to serve. Stop undoes this for the destructor and for a failed start.
 */
#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback.h"

namespace testsupport {
namespace {

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = testsupport::LoopbackAddress(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

const char* NginxPath() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

}  // namespace

bool Nginx::Available() { return NginxPath() != nullptr; }

Nginx::Nginx(const std::string& locations, std::optional<TLSFiles> tls) : tls_(tls.has_value()) {
  const char* nginx = NginxPath();
  if (nginx == nullptr) throw std::runtime_error("nginx is not installed (bash scripts/setup)");
  char tmpl[] = "/tmp/vellimar-nginx-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  port_ = UnusedPort();
  std::string listen = "listen 127.0.0.1:" + std::to_string(port_);
  std::string certs;
  if (tls) {
    std::ofstream(dir_ + "/tls.crt") << tls->cert_pem;
    std::ofstream(dir_ + "/tls.key") << tls->key_pem;
    listen += " ssl http2";
    certs = "ssl_certificate " + dir_ + "/tls.crt; ssl_certificate_key " + dir_ + "/tls.key;";
  }
  // This stream is a temporary that closes at the semicolon, so the file is complete before the
  // fork. "daemon off" keeps nginx in the forked process, which makes pid_ the right one to
  // signal.
  std::ofstream(dir_ + "/nginx.conf")
      << "daemon off; pid " << dir_ << "/nginx.pid; error_log " << dir_ << "/error.log; worker_processes 1;\n"
      << "events { worker_connections 256; }\n"
      << "http { access_log off; client_body_temp_path " << dir_ << "; proxy_temp_path " << dir_
      << "; fastcgi_temp_path " << dir_ << "; uwsgi_temp_path " << dir_ << "; scgi_temp_path " << dir_
      << ";\n"
      << "  server { " << listen << "; " << certs << "\n"
      << locations << "\n  }\n}\n";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl(nginx, nginx, "-c", (dir_ + "/nginx.conf").c_str(), "-p", dir_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // 100 rounds of 50 ms give nginx about five seconds.
  for (int i = 0; i < 100; ++i) {
    if (Accepts(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so Stop must not signal it.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // No destructor runs for a constructor that throws.
  Stop();
  throw std::runtime_error("nginx did not start; see its error.log");
}

Nginx::~Nginx() { Stop(); }

// May run twice: pid_ and dir_ are reset once handled. The wait comes first so that nginx is gone
// before its directory is.
void Nginx::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    dir_.clear();
  }
}

std::string Nginx::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
