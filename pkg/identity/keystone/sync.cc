/*
 * Brings a user's project namespace and role bindings in Kubernetes in line with the user info
 * from Keystone. syncData lets one run in at a time, takes the current settings once, derives the
 * namespace name from the user's extra values, and then handles the namespace before the role
 * bindings. Two locks are kept apart: config_mu_ guards only the settings pointer, run_mu_ only
 * the running_ flag, and neither is held during a request. Null settings mean that there is
 * nothing to synchronise.
 */
#include "pkg/identity/keystone/sync.h"

#include <set>
#include <utility>
#include <vector>

#include "pkg/base/cleanup.h"
#include "pkg/base/format.h"
#include "pkg/klog/klog.h"

namespace keystone {

namespace {

constexpr char kRbacGroup[] = "rbac.authorization.k8s.io";

// The callers log the real cause as a warning first; the error they return carries only this fixed
// text.
base::Error InternalServerError() { return base::Error("Internal server error"); }

// The first value of a user-extra key, or nothing.
const std::string* FirstExtra(const userInfo& user, const char* key) {
  // No extras, no such key and an empty list all give null. The result points into user.Extra and
  // is valid only while that stays unchanged.
  if (!user.Extra) return nullptr;
  auto it = user.Extra->find(key);
  if (it == user.Extra->end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

base::Error MissingExtra(const char* key) {
  return base::Errorf("cannot sync data because the user info has no value for %s", key);
}

// Takes all values of the key, not just the first. No roles is no error: the empty result makes
// the role step delete every binding it counts as the user's.
std::vector<std::string> Roles(const userInfo& user) {
  if (!user.Extra) return {};
  auto it = user.Extra->find(kExtraRoles);
  return it == user.Extra->end() ? std::vector<std::string>{} : it->second;
}

}  // namespace

Syncer::Syncer(std::shared_ptr<const kube::Client> k8s_client, std::shared_ptr<const syncConfig> sync_config)
    : k8s_client_(std::move(k8s_client)), sync_config_(std::move(sync_config)) {}

bool Syncer::HasSyncConfig() const {
  std::lock_guard<std::mutex> lock(config_mu_);
  return sync_config_ != nullptr;
}

void Syncer::SetSyncConfig(std::shared_ptr<const syncConfig> sync_config) {
  std::shared_ptr<const syncConfig> replaced;  // released after the lock, should it be the last reference
  // Locals are destroyed in reverse order, so the lock must stay declared after replaced for the
  // old settings to be freed outside it.
  std::lock_guard<std::mutex> lock(config_mu_);
  replaced = std::exchange(sync_config_, std::move(sync_config));
}

// The returned reference keeps the settings alive for its holder, even when SetSyncConfig swaps
// them in the meantime.
std::shared_ptr<const syncConfig> Syncer::SyncConfig() const {
  std::lock_guard<std::mutex> lock(config_mu_);
  return sync_config_;
}

base::Error Syncer::syncData(const userInfo& user, std::stop_token cancel) {
  // One run at a time; a caller that goes away while it waits gives up its turn.
  {
    std::unique_lock<std::mutex> lock(run_mu_);
    // The wait also returns true when the turn is free but a stop was requested, hence the second
    // test.
    if (!run_cv_.wait(lock, cancel, [this] { return !running_; }) || cancel.stop_requested()) {
      return base::Error("data synchronization canceled");
    }
    running_ = true;
  }
  // Created only once running_ is set, so a caller that gave up above cannot clear the flag of the
  // run in progress.
  base::Cleanup run_done([this] {
    {
      std::lock_guard<std::mutex> lock(run_mu_);
      running_ = false;
    }
    // All waiters: one that is woken while its caller goes away gives up
    // its turn without passing the wake-up on.
    run_cv_.notify_all();
  });

  // Settings may have been taken away by a reload since the caller looked.
  const std::shared_ptr<const syncConfig> settings = SyncConfig();
  if (!settings) return {};
  const syncConfig& config = *settings;
  // Passed to each request below, so that a cancellation or the time limit reaches the one in
  // flight.
  const kube::CallOptions call{cancel, kSyncCallTimeout};

  const std::string* project_id = FirstExtra(user, kExtraProjectID);
  if (!project_id) return MissingExtra(kExtraProjectID);
  // Comes before the client and the other extras are checked, so a listed project succeeds without
  // them.
  for (const std::string& entry : config.ProjectBlackList) {
    if (entry == *project_id) {
      KLOG(INFO) << base::format::Sprintf("Project %v is in black list. Skipping.", *project_id);
      return {};
    }
  }

  if (!k8s_client_) return base::Error("cannot sync data because k8s client is not initialized");

  const std::string* project_name = FirstExtra(user, kExtraProjectName);
  if (!project_name) return MissingExtra(kExtraProjectName);
  const std::string* domain_id = FirstExtra(user, kExtraDomainID);
  if (!domain_id) return MissingExtra(kExtraDomainID);
  const std::string namespace_name = config.formatNamespaceName(*project_id, *project_name, *domain_id);

  // The namespace first, whatever the order of the data types.
  for (const std::string& type : config.DataTypesToSync) {
    if (type != kDataTypeProjects) continue;
    if (base::Error err = syncProjectData(user, namespace_name, call)) return err;
  }
  // This pass does not create the namespace: if only role assignments are configured, it has to
  // exist already.
  for (const std::string& type : config.DataTypesToSync) {
    if (type != kDataTypeRoleAssignments) continue;
    if (base::Error err = syncRoleAssignmentsData(user, namespace_name, call)) return err;
  }
  return {};
}

base::Error Syncer::syncProjectData(const userInfo&, const std::string& namespace_name,
                                    const kube::CallOptions& call) {
  base::Error err = k8s_client_->GetNamespace(namespace_name, call);
  if (!err) return {};
  // Only "not found" leads to a creation; after any other error it is unknown whether the
  // namespace exists.
  if (err.IsNotFound()) {
    if (base::Error create = k8s_client_->CreateNamespace(namespace_name, call)) {
      KLOG(WARNING) << base::format::Sprintf("Cannot create a namespace for the user: %v", create);
      return InternalServerError();
    }
    return {};
  }
  KLOG(WARNING) << base::format::Sprintf("Cannot get a response from the server: %v", err);
  return InternalServerError();
}

base::Error Syncer::syncRoleAssignmentsData(const userInfo& user, const std::string& namespace_name,
                                            const kube::CallOptions& call) {
  // Without a project there is no namespace to work in, and the bindings of
  // no other namespace are this run's business.
  if (namespace_name.empty()) {
    return base::Error("cannot sync role assignments because the namespace name is empty");
  }
  base::Result<std::vector<kube::RoleBinding>> listed = k8s_client_->ListRoleBindings(namespace_name, call);
  if (!listed.ok()) {
    KLOG(WARNING) << base::format::Sprintf("Cannot get a list of role bindings from the server: %v",
                                           listed.err);
    return InternalServerError();
  }

  const std::vector<std::string> roles = Roles(user);
  // With UID u1, roles admin and member, and existing bindings u1_admin, u1_viewer and u2_viewer,
  // the loops below delete u1_viewer, create u1_member and leave the other two alone.
  std::set<std::string> current;  // the names the user's roles call for
  for (const std::string& role : roles) current.insert(user.UID + "_" + role);
  std::set<std::string> existing;
  for (const kube::RoleBinding& rb : listed.value) existing.insert(rb.name);

  for (const kube::RoleBinding& rb : listed.value) {
    // The text before the first underscore must be the whole UID: for u1, "u1_admin" matches and
    // "u12_admin" does not.
    const size_t underscore = rb.name.find('_');
    if (underscore == std::string::npos || rb.name.compare(0, underscore, user.UID) != 0 ||
        underscore != user.UID.size()) {
      continue;  // not the user's
    }
    if (current.count(rb.name)) continue;
    if (base::Error err = k8s_client_->DeleteRoleBinding(namespace_name, rb.name, call)) {
      KLOG(WARNING) << base::format::Sprintf("Cannot delete a role binding from the server: %v", err);
      return InternalServerError();
    }
  }

  // The set of existing names is still right after the deletions, because no deleted name is among
  // those wanted here. A failure keeps the changes made so far, and the next run starts from a new
  // listing.
  for (const std::string& role : roles) {
    kube::RoleBinding rb;
    rb.name = user.UID + "_" + role;
    if (existing.count(rb.name)) continue;
    rb.subjects = {kube::Subject{"User", kRbacGroup, user.Username, ""}};
    // The Keystone role name is used unchanged as the name of the ClusterRole.
    rb.role_ref = kube::RoleRef{kRbacGroup, "ClusterRole", role};
    if (base::Error err = k8s_client_->CreateRoleBinding(namespace_name, rb, call)) {
      KLOG(WARNING) << base::format::Sprintf("Cannot create a role binding for the user: %v", err);
      return InternalServerError();
    }
  }
  return {};
}

}  // namespace keystone
