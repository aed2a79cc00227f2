// The Syncer: mirrors an authenticated Keystone user's project and role
// assignments into the cluster.
//
// For the data type "projects" a run makes sure the project's namespace
// exists; for "role_assignments" it makes sure that namespace holds one
// RoleBinding per Keystone role of the user (named "<user id>_<role>", binding
// the user to the ClusterRole of the role's name) and deletes the user's
// RoleBindings for roles the user no longer has. Only names are compared:
// existing namespaces and RoleBindings are never changed. Projects on the
// black list are left alone.
//
// Ownership and threads: the Syncer shares the Kubernetes client (set once,
// never changed) and holds the settings in force as an immutable record that
// a reload replaces whole. mu_ guards the settings and is held for a whole run,
// all its Kubernetes requests included, so runs are one at a time and each
// sees one settings record; a replacement or a test for settings waits for a
// running run. A run blocks its caller for its Kubernetes requests.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/error.h"
#include "pkg/identity/keystone/sync_config.h"
#include "pkg/identity/keystone/types.h"
#include "pkg/kube/client.h"

namespace keystone {

class Syncer {
 public:
  // Either may be null: no client (nothing but black-listed projects can be
  // handled), no settings (synchronisation is off).
  Syncer(std::shared_ptr<const kube::Client> k8s_client, std::shared_ptr<const syncConfig> sync_config);

  // One synchronisation run for the user of a successful authentication.
  // Every failed Kubernetes request is logged as a warning and ends the run
  // with "Internal server error". Without settings it does nothing.
  base::Error syncData(const userInfo& user);

  // Whether settings are installed (synchronisation is on).
  bool HasSyncConfig() const;
  // Installs new settings, or none; waits for a running run to end.
  void SetSyncConfig(std::shared_ptr<const syncConfig> sync_config);
  // The settings in force, or null.
  std::shared_ptr<const syncConfig> SyncConfig() const;

 private:
  base::Error syncProjectData(const userInfo& user, const std::string& namespace_name);
  base::Error syncRoleAssignmentsData(const userInfo& user, const std::string& namespace_name);

  const std::shared_ptr<const kube::Client> k8sClient_;
  std::shared_ptr<const syncConfig> syncConfig_;  // guarded by mu_
  mutable std::mutex mu_;
};

}  // namespace keystone
