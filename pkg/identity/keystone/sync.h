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
// a reload replaces whole. config_mu_ guards only the reference to that
// record and is held just to copy or swap it, so a test for settings or a
// reload never waits for a run. Runs are one at a time (run_mu_ and
// running_); each takes its own reference to the settings when it starts and
// sees that one record to its end. A run blocks its caller for its
// Kubernetes requests, each limited to kSyncCallTimeout; the caller's stop
// token abandons the run, whether it is waiting for its turn or under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "pkg/base/error.h"
#include "pkg/identity/keystone/sync_config.h"
#include "pkg/identity/keystone/types.h"
#include "pkg/kube/client.h"

namespace keystone {

// Limit of each Kubernetes call of a synchronisation run.
inline constexpr std::chrono::seconds kSyncCallTimeout{10};

class Syncer {
 public:
  // Either may be null: no client (nothing but black-listed projects can be
  // handled), no settings (synchronisation is off).
  Syncer(std::shared_ptr<const kube::Client> k8s_client, std::shared_ptr<const syncConfig> sync_config);

  // One synchronisation run for the user of a successful authentication.
  // Every failed Kubernetes request is logged as a warning and ends the run
  // with "Internal server error". Without settings it does nothing. A stop
  // request on `cancel` ends the run at its next Kubernetes call (a failed
  // call like any other), or, while it waits for its turn, at once with
  // "data synchronization canceled".
  base::Error syncData(const userInfo& user, std::stop_token cancel = {});

  // Whether settings are installed (synchronisation is on).
  bool HasSyncConfig() const;
  // Installs new settings, or none, for the runs that start from now on.
  void SetSyncConfig(std::shared_ptr<const syncConfig> sync_config);
  // The settings in force, or null.
  std::shared_ptr<const syncConfig> SyncConfig() const;

 private:
  base::Error syncProjectData(const userInfo& user, const std::string& namespace_name,
                              const kube::CallOptions& call);
  base::Error syncRoleAssignmentsData(const userInfo& user, const std::string& namespace_name,
                                      const kube::CallOptions& call);

  const std::shared_ptr<const kube::Client> k8s_client_;
  std::shared_ptr<const syncConfig> sync_config_;  // guarded by config_mu_
  mutable std::mutex config_mu_;
  std::mutex run_mu_;
  std::condition_variable_any run_cv_;  // signalled when running_ turns false
  bool running_ = false;                // guarded by run_mu_
};

}  // namespace keystone
