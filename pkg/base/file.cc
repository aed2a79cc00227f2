/*
 * Turns errno values into message text and reads whole files in blocks, returning any failure as
 * an error that names the path.
 */
#include "pkg/base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/cleanup.h"
#include "pkg/base/strings.h"

namespace base {

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  Cleanup close_fd([fd] { ::close(fd); });
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is built before close_fd runs, so close cannot change errno first.
      return Errorf("read %s: %s", path, ErrnoText(errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace base
