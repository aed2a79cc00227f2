// The Kubernetes objects the service reads and writes, reduced to the fields
// it uses (ConfigMaps and watch events are those of watch_source.h). Plain
// values; each caller owns its copies.
#pragma once

#include <string>
#include <vector>

#include "pkg/kube/watch_source.h"

namespace kube {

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
