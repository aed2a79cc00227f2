// One curl transfer over TLS to a test's own server, as the HTTP/1.1 and
// HTTP/2 client the tests talk through: its status line, header block and
// body are kept, each in a file of the test's directory, and read back.
// Safe from several threads at once.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// What one curl transfer showed.
struct CurlAnswer {
  int exit_code = -1;
  int status = 0;
  std::string version;  // "1.1" or "2"
  std::string headers;  // the raw header block(s) as curl dumped them
  std::string body;
  std::string err;
  // The value of a header field of the last answer (after any 100
  // Continue), "" when absent.
  std::string Header(const std::string& name) const;
};

// Runs curl on `url`, trusting `ca_file`, with `args` before the URL and
// `input` on its standard input; the header block and body go to fresh files
// in `dir`.
CurlAnswer Curl(const std::string& dir, const std::string& ca_file, const std::vector<std::string>& args,
                const std::string& url, const std::string& input = "");

}  // namespace testsupport
