// The synchronisation settings: which Keystone data to mirror into the
// cluster, how to name a project's namespace, and which projects to leave
// alone.
//
// The settings are read from YAML (the sync config file, or the "syncConfig"
// text of the sync ConfigMap), always over the defaults:
//   - the document is a mapping; `data_types_to_sync` and `projects_black_list`
//     take a sequence of scalars, `namespace_format` one scalar;
//   - keys match exactly, case included; other keys are ignored; a repeated
//     key takes its later value;
//   - a key that is present replaces its default whole; present with a null
//     value it makes the setting empty;
//   - scalars keep their text exactly as written (12345 stays "12345");
//   - an empty text (or one of comments only) gives the defaults; of several
//     documents only the first is read;
//   - a document that is null ("~") empties all three settings;
//   - anything else (bad YAML, a document that is another scalar or a
//     sequence, a value of the wrong shape) is an error, and nothing read is
//     used.
//
// A syncConfig is a plain value; once handed to the Syncer it is shared as
// std::shared_ptr<const syncConfig> and never changed, so reading it needs no
// lock. Everything here is safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace keystone {

// The data types that can be synchronised, in this order.
inline constexpr char kDataTypeProjects[] = "projects";
inline constexpr char kDataTypeRoleAssignments[] = "role_assignments";
const std::vector<std::string>& allowedDataTypes();

struct syncConfig {
  std::vector<std::string> DataTypesToSync;   // data_types_to_sync
  std::string NamespaceFormat;                // namespace_format: %i project id, %n name, %d domain id
  std::vector<std::string> ProjectBlackList;  // projects_black_list: project ids

  // The first rule the settings break, or no error: the format holds "%i";
  // the format with every placeholder replaced by "aa" is a valid name;
  // every data type is an allowed one.
  base::Error validate() const;

  // The namespace format with "%i", then "%n", then "%d" replaced (each over
  // the result of the one before); a result longer than 63 bytes gives way to
  // the project id alone, with a warning in the log.
  std::string formatNamespaceName(std::string_view project_id, std::string_view project_name,
                                  std::string_view domain_id) const;
};

// All allowed data types, the format "%i" and an empty black list.
syncConfig defaultSyncConfig();

// The YAML text read over the defaults. The error text is the YAML reader's.
base::Result<syncConfig> ParseSyncConfig(std::string_view text);

// The file at `path` read over the defaults; logs "yamlFile get err   #%v "
// when it cannot be read and "Unmarshal: %v" when it cannot be parsed, and
// returns that error unchanged. Not validated here.
base::Result<syncConfig> newSyncConfigFromFile(const std::string& path);

}  // namespace keystone
