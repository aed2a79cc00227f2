#include "tests/support/curl.h"

#include <atomic>
#include <sstream>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "tests/support/subprocess.h"

namespace testsupport {

std::string CurlAnswer::Header(const std::string& name) const {
  std::string value;
  std::istringstream in(headers);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) value.clear();  // a later answer (after 100 Continue)
    size_t colon = line.find(':');
    if (colon != std::string::npos && base::EqualFold(line.substr(0, colon), name)) {
      value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    }
  }
  return value;
}

CurlAnswer Curl(const std::string& dir, const std::string& ca_file, const std::vector<std::string>& args,
                const std::string& url, const std::string& input) {
  static std::atomic<int> counter{0};
  int n = counter++;
  std::string hdr = dir + "/h" + std::to_string(n);
  std::string out = dir + "/b" + std::to_string(n);
  std::vector<std::string> argv = {"curl",     "-sS",   "--noproxy", "*",
                                   "--cacert", ca_file, "-D",        hdr,
                                   "-o",       out,     "-w",        "%{http_version} %{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  ProcessResult res = Run(argv, input);
  CurlAnswer a;
  a.exit_code = res.exit_code;
  a.err = res.err;
  std::istringstream in(res.out);
  in >> a.version >> a.status;
  a.headers = base::ReadFile(hdr).value;
  a.body = base::ReadFile(out).value;
  return a;
}

}  // namespace testsupport
