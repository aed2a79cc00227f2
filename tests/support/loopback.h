// The IPv4 loopback address with a port (0: any free one), for the tests and
// fuzz targets that bind or connect a socket by hand. Header-only, so that
// the fuzz build, which has no test_support library, uses it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace testsupport {

inline sockaddr_in LoopbackAddress(int port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace testsupport
