// The console reader of corbisk: answers typed at its prompts, here read from
// a pipe holding the input. Words hold no white space, lines no line end or
// carriage return, and every input ends in an answer or an error.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/identity/keystone/credential_collector.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

int null_fd = -1;

// A read end that yields `bytes` and then the end of input.
int PipeOf(std::string_view bytes) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  while (!bytes.empty()) {
    ssize_t n = write(fds[1], bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  close(fds[1]);
  return fds[0];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return null_fd < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return -1;  // more than a pipe holds without a reader
  FuzzedDataProvider in(data, size);
  const uint8_t which = in.ConsumeIntegral<uint8_t>();
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  {
    int fd = PipeOf(bytes);
    keystone::Console console(fd, null_fd);
    for (int k = 0; k < 64; ++k) {
      const bool word = ((which >> (k % 8)) & 1) != 0;
      base::Result<std::string> got = word ? console.ReadWord() : console.ReadLine();
      if (!got.ok()) break;
      if (word) {
        fuzz::Check(!got.value.empty(), "an empty word");
        for (char c : got.value)
          fuzz::Check(!std::isspace(static_cast<unsigned char>(c)), "white space in a word");
      } else {
        fuzz::Check(got.value.find_first_of("\r\n") == std::string::npos, "a line end in a line", got.value);
      }
    }
    close(fd);
  }
  {
    int fd = PipeOf(bytes);
    keystone::Console console(fd, null_fd);
    keystone::CredentialSettings s;
    if (which & 1) s.KeystoneURL = "http://127.0.0.1:1/v3";
    if (which & 2) s.DomainName = "Default";
    if (which & 4) s.UserName = "demo";
    if (which & 8) s.ProjectName = "demo";
    if (which & 16) s.Password = "secret";
    if (which & 32) s.ApplicationCredentialID = "id";
    (void)keystone::prompt(console, s);
    close(fd);
  }
  return 0;
}
