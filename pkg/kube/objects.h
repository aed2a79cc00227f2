// The Kubernetes objects the service reads and writes, reduced to the fields
// it uses (watch events are those of watch_source.h). Plain values; each
// caller owns its copies.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kube {

// The parts of a ConfigMap that the system reads. Data keys missing from the
// map read as the empty text.
struct ConfigMap {
  std::string namespace_name;
  std::string name;
  std::string uid;
  std::string resource_version;  // opaque; changes with every change of the object
  std::map<std::string, std::string> data;
};

struct ConfigMapList {
  std::vector<ConfigMap> items;
  std::string resource_version;  // of the list, where a watch continues from
};

struct ServerVersionInfo {
  std::string major;  // as the server gives them, for example "1" and "20"
  std::string minor;
  std::string git_version;
};

struct Subject {
  std::string kind;
  std::string api_group;
  std::string name;
  std::string namespace_name;  // "" for none
};

struct RoleRef {
  std::string api_group;
  std::string kind;
  std::string name;
};

struct RoleBinding {
  std::string namespace_name;  // filled when read; a create takes the namespace from its argument
  std::string name;
  std::vector<Subject> subjects;
  RoleRef role_ref;
};

}  // namespace kube
