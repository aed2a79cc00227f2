// The list-and-watch source that the watch cache of
// ConfigMaps is filled from.
//
// ConfigMapSource is implemented over the real Kubernetes client (the
// ConfigMaps of one namespace, core v1) and, in tests, by a fake. The watch
// cache calls it from one task of its own, one call at a time; an
// implementation need not be safe for concurrent calls on one instance.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/kube/objects.h"

namespace kube {

enum class WatchEventType { kAdded, kModified, kDeleted, kBookmark, kError };

// One event of a watch. For kAdded, kModified and kDeleted `object` is the
// ConfigMap (for kDeleted its last state); for kBookmark only its
// resource_version is set; for kError `status_*` carry the Status the server
// sent (410 and reason "Expired" or "Gone" when the resource version is too
// old: list again).
struct WatchEvent {
  WatchEventType type = WatchEventType::kAdded;
  ConfigMap object;
  int status_code = 0;
  std::string status_reason;
  std::string status_message;
};

class ConfigMapSource {
 public:
  virtual ~ConfigMapSource() = default;

  // Lists the ConfigMaps of the source's namespace. Blocks for the request.
  virtual base::Result<ConfigMapList> List() = 0;

  // Watches the same ConfigMaps from `resource_version` and calls
  // `on_event` for each event in stream order, on the calling task, until
  // `on_event` returns false (the watch cache does so after an ERROR event),
  // the server ends the stream or `should_stop()` answers true: all three
  // return no error. Fails when the watch cannot be started (connection,
  // non-200 status; a refused resource version has http_status 410) or the
  // stream breaks off. `should_stop` is asked at least every 100 ms while the
  // stream is idle; once it answers true the call returns promptly.
  virtual base::Error Watch(const std::string& resource_version,
                            const std::function<bool(const WatchEvent&)>& on_event,
                            const std::function<bool()>& should_stop) = 0;
};

}  // namespace kube
