// Cluster key directories for tests, laid out as zvr_cluster_auth lays them out
// (cluster_key.pem, cluster_pub.pem, cluster_cert.pem, authorized_keys/), with a
// validity window of the test's choosing so that expired or not yet valid
// certificates can be made.
#pragma once

#include <string>

namespace zvtest {

// Makes dir (absent before) with a new Ed25519 key and a self-signed certificate naming
// cluster, valid from now + fromDays to now + toDays. Empty on success, else why.
std::string makeClusterKeys(const std::string& dir, const std::string& cluster, int fromDays = -1,
                            int toDays = 3650);
// Copies the certificate of the key directory from into to's authorized_keys/ as name.
void authorizeCluster(const std::string& to, const std::string& from, const std::string& name);

}  // namespace zvtest
