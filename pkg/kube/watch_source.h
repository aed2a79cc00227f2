// The ConfigMap record and the list-and-watch source that the watch cache of
// ConfigMaps is filled from.
//
// ConfigMapSource is implemented over the real Kubernetes client (the
// ConfigMaps of all namespaces, core v1) and, in tests, by a fake. The watch
// cache calls it from one task of its own, one call at a time; an
// implementation need not be safe for concurrent calls on one instance.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace kube {

// The parts of a ConfigMap that the system reads. Data keys missing from the
// map read as the empty text.
struct ConfigMap {
  std::string Namespace;
  std::string Name;
  std::string ResourceVersion;  // opaque; changes with every change of the object
  std::map<std::string, std::string> Data;

  bool operator==(const ConfigMap&) const = default;
};

struct ConfigMapList {
  std::vector<ConfigMap> Items;
  std::string ResourceVersion;  // of the listing as a whole; a watch starts from it
};

enum class WatchEventType { kAdded, kModified, kDeleted, kError };

// One event of a watch stream. For kAdded and kModified `Object` is the new
// state, for kDeleted the last state. For kError (the stream's ERROR event,
// whose object is a Status) `Object` is empty and `Error` carries the
// Status's message, with its code as the HTTP status: 410 when the resource
// version is too old ("Gone"), after which the watch cache lists afresh.
struct WatchEvent {
  WatchEventType Type = WatchEventType::kAdded;
  ConfigMap Object;
  base::Error Error;
};

class ConfigMapSource {
 public:
  virtual ~ConfigMapSource() = default;

  // Lists the ConfigMaps of all namespaces. Blocks for the request.
  virtual base::Result<ConfigMapList> List() = 0;

  // Watches the ConfigMaps of all namespaces from `resource_version` and calls
  // `on_event` for each event in stream order, on the calling task. Returns
  // when the stream ends: with no error when the server closed it or when
  // `should_stop()` answered true; with an error when the watch could not be
  // started (connection, non-200 status) or broke off. `should_stop` is
  // asked after every event and, while the stream is idle, at least once a
  // second; once it answers true the call returns promptly. Events of types
  // other than the four above (bookmarks) are skipped.
  virtual base::Error Watch(const std::string& resource_version,
                            const std::function<void(const WatchEvent&)>& on_event,
                            const std::function<bool()>& should_stop) = 0;
};

}  // namespace kube
