// The few log lines of the Kubernetes client, kept behind one seam so that the
// client needs nothing of the service's logger set-up to build.
#pragma once

#include <glog/logging.h>

#define KUBE_LOG_INFO(text) LOG(INFO) << (text)
#define KUBE_LOG_WARNING(text) LOG(WARNING) << (text)
#define KUBE_LOG_ERROR(text) LOG(ERROR) << (text)
