#include "pkg/identity/keystone/exec_credential.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "pkg/base/format.h"
#include "pkg/json/json.h"

namespace keystone {
namespace {

constexpr char kHeader[] =
    "{\n"
    "\t\"apiVersion\": \"client.authentication.k8s.io/v1beta1\",\n"
    "\t\"kind\": \"ExecCredential\",\n";

// Writes all of text; false when the descriptor refused part of it.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string SuccessDocument(const Token& token) {
  std::string doc = kHeader;
  doc += "\t\"status\": {\n";
  // The shared writer escapes what a JSON string may not hold as it is; a
  // real token has none of it and comes out unchanged.
  doc += "\t\t\"token\": " + json::WriteCompact(json::Value(token.ID)) + ",\n";
  doc += "\t\t\"expirationTimestamp\": \"" + FormatRFC3339Nano(token.ExpiresAt) + "\"\n";
  doc += "\t}\n";
  doc += "}\n";
  return doc;
}

std::string RejectionDocument() {
  std::string doc = kHeader;
  doc += "\t\"status\": {}\n";
  doc += "}\n";
  return doc;
}

int WriteCredential(const base::Result<Token>& result, int out_fd, int err_fd) {
  std::string failure;
  if (result.ok()) {
    if (WriteAll(out_fd, SuccessDocument(result.value))) return 0;
    failure = base::format::Sprintf("write /dev/stdout: %s", strerror(errno));
  } else if (result.err.IsUnauthorized()) {
    if (WriteAll(out_fd, RejectionDocument())) {
      WriteAll(err_fd, "Invalid user credentials were provided\n");
      return 0;
    }
    failure = base::format::Sprintf("write /dev/stdout: %s", strerror(errno));
  } else {
    failure = result.err.message();
  }
  WriteAll(err_fd, base::format::Sprintf("An error occurred: %v\n", failure));
  return 1;
}

}  // namespace keystone
