// The HTTP client the openstack tests give their clients: the default
// transport, with no proxy taken from the environment, so that requests reach
// the stub servers on 127.0.0.1 whatever the test's environment says.
#pragma once

#include <memory>

#include "pkg/httpclient/httpclient.h"
#include "pkg/openstack/client.h"

namespace openstack {

inline std::shared_ptr<const httpclient::Client> Direct() {
  httpclient::TransportOptions o = DefaultTransportOptions();
  o.proxy_from_environment = false;
  return std::make_shared<const httpclient::Client>(o);
}

}  // namespace openstack
