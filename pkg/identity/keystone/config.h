// Config: the settings of the webhook server.
//
// NewConfig reads the defaults from the environment; AddFlags lets the
// command line override them; ValidateFlags checks that the required ones are
// there. The record is built once by the main task at start-up and only read
// afterwards, so reading it needs no lock. AddFlags binds the flags to the
// fields: the Config must stay where it is until parsing is done.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/flags/flags.h"

namespace keystone {

struct Config {
  std::string Address;              // host and port of the HTTPS listener
  std::string CertFile;             // the server's TLS certificate
  std::string KeyFile;              // its private key
  std::string KeystoneURL;          // the Keystone Identity v3 endpoint
  std::string KeystoneCA;           // CA file for Keystone's HTTPS
  std::string PolicyFile;           // policy file
  std::string PolicyConfigMapName;  // policy ConfigMap in kube-system
  std::string SyncConfigFile;       // synchronisation settings file
  std::string SyncConfigMapName;    // synchronisation ConfigMap in kube-system
  std::string Kubeconfig;           // empty: the in-cluster configuration

  // Registers the ten server flags, each defaulting to its field's value.
  void AddFlags(flags::FlagSet& fs);

  // Logs what is missing; fails when the Keystone URL, the certificate or the
  // key is not given. Only emptiness is tested.
  base::Error ValidateFlags() const;
};

// The listen address "0.0.0.0:8443" and the other settings from their
// environment variables (unset and empty both give the empty text).
Config NewConfig();

}  // namespace keystone
