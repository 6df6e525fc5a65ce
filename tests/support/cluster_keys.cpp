/*
 * Builds a self-signed Ed25519 certificate in memory with OpenSSL, then writes it and both halves
 * of the key as PEM files into a new directory. makeClusterKeys() has to run for both directories
 * before authorizeCluster(), which copies the certificate of one into the authorized_keys of the
 * other.
 */
#include "cluster_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "testsupport.h"

namespace zvtest {

namespace {
std::string bioText(BIO* b) {
    // p points into the BIO's own buffer, which has no terminating NUL: the text is copied by
    // length, and before the BIO is freed.
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
}
}  // namespace

std::string makeClusterKeys(const std::string& dir, const std::string& cluster, int fromDays, int toDays) {
    if (::mkdir(dir.c_str(), 0755) != 0 || ::mkdir((dir + "/authorized_keys").c_str(), 0700) != 0)
        return "cannot create " + dir;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) return "cannot make a key";
    // The holders free the key and the certificate on the early return after a failed signing too.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> keyHold(key, EVP_PKEY_free);
    X509* x = X509_new();
    std::unique_ptr<X509, void (*)(X509*)> xHold(x, X509_free);
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1000 + static_cast<long>(cluster.size()));
    // Offsets are seconds from now: fromDays -10 and toDays -1 give -864000 and -86400, a
    // certificate that expired yesterday.
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(fromDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(toDays) * 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zorvane"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cluster.c_str()), -1, -1, 0);
    // The issuer is a copy of the subject, so both name entries must be in place by now.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    // Signing comes last because the signature covers the fields set above. Ed25519 takes no
    // separate digest, hence the null.
    if (!X509_sign(x, key, nullptr)) return "cannot sign";
    BIO* priv = BIO_new(BIO_s_mem());
    BIO* pub = BIO_new(BIO_s_mem());
    BIO* crt = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(pub, key);
    PEM_write_bio_X509(crt, x);
    writeFile(dir + "/cluster_key.pem", bioText(priv));
    ::chmod((dir + "/cluster_key.pem").c_str(), 0600);
    writeFile(dir + "/cluster_pub.pem", bioText(pub));
    writeFile(dir + "/cluster_cert.pem", bioText(crt));
    BIO_free(priv);
    BIO_free(pub);
    BIO_free(crt);
    return std::string();
}

void authorizeCluster(const std::string& to, const std::string& from, const std::string& name) {
    writeFile(to + "/authorized_keys/" + name, readFile(from + "/cluster_cert.pem"));
}

}  // namespace zvtest
