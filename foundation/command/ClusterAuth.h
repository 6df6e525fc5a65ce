// The cluster's key material (docs/admin.md): in the key directory an Ed25519
// private key (PKCS#8 PEM, 0600), its public key, a self-signed X.509 v3 certificate
// naming the cluster, and the directory of joined clusters' certificates.
#pragma once

#include "base/zvstring.h"

class ZvConfig;

inline constexpr const char* kClusterPrivateKey = "cluster_key.pem";
inline constexpr const char* kClusterPublicKey = "cluster_pub.pem";
inline constexpr const char* kClusterCertificate = "cluster_cert.pem";
inline constexpr const char* kAuthorizedKeys = "authorized_keys";

struct ClusterKeyFiles {
    string certificate;  // PEM text of the certificate made
};

// Creates the set as the directory (absolute, must not exist). 0, or -1 with why.
int zv_create_cluster_keys(const string& directory, const string& cluster, ClusterKeyFiles* made,
                           string& why);

// The cluster's name: the multicluster stanza marked LOCAL, else localHost.
string zv_cluster_name(const ZvConfig& cfg, const string& localHost);
