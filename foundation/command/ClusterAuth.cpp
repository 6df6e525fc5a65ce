// zvr_cluster_auth: the cluster's key material, made with OpenSSL 3. The set is built
// in a fresh directory beside the key directory, every file and directory fsynced,
// and renamed into place without replacing anything (RENAME_NOREPLACE).
#include "command/ClusterAuth.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/dprintf.h"
#include "command/ControlCommand.h"
#include "command/ZvrApi.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"

namespace {

constexpr int kValidDays = 3653;  // ten years

// zv_create_cluster_keys catches this, clears the temporary directory and hands why to its caller,
// so the helpers below can stop at the first error without return codes.
struct Failure {
    std::string why;
};

// The OpenSSL error queue as one text, after what.
[[noreturn]] void sslFail(const std::string& what) {
    std::string text = what;
    unsigned long e;
    char buf[256];
    // ERR_get_error takes the oldest entry off the queue, so the queue ends empty. The first entry
    // follows a colon, later ones a semicolon: "what: e1; e2".
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        text += std::string(text == what ? ": " : "; ") + buf;
    }
    throw Failure{text};
}

// Reads errno, so it must directly follow the failed call; helpers that close a descriptor in
// between save errno and put it back.
[[noreturn]] void sysFail(const std::string& what) { throw Failure{what + ": " + std::strerror(errno)}; }

void fsyncPath(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) sysFail("cannot open " + path);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    errno = err;
    if (rc != 0) sysFail("cannot fsync " + path);
}

// Writes text as a new file of the given mode (never following or replacing a name).
void writeNew(const std::string& path, const std::string& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) sysFail("cannot create " + path);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            // A write of 0 bytes may leave errno at 0; EIO then gives the message a cause.
            errno = err ? err : EIO;
            sysFail("cannot write " + path);
        }
        done += static_cast<size_t>(n);
    }
    // The umask cuts the mode given to open(): under umask 077 a 0644 file starts as 0600, and
    // fchmod puts 0644 back.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        sysFail("cannot complete " + path);
    }
    if (::close(fd) != 0) sysFail("cannot close " + path);
}

// bio is null when the allocation fails, so build() tests it before use. text() copies the bytes,
// so its result outlives the BIO.
struct BioText {
    BIO* bio = BIO_new(BIO_s_mem());
    ~BioText() { BIO_free(bio); }
    std::string text() const {
        char* p = nullptr;
        long n = BIO_get_mem_data(bio, &p);
        return std::string(p, static_cast<size_t>(n));
    }
};

// The certificate is both issuer and subject here, as it signs itself. The value "hash" is
// computed from its public key, so the key must be set before this call.
void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) sslFail("cannot make the certificate extension " + std::string(OBJ_nid2sn(nid)));
    // X509_add_ext appends a copy, so ext is freed whether or not the call worked.
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) sslFail("cannot add the certificate extension");
}

// Encodes everything in memory before the first file is written, so an OpenSSL error leaves dir
// empty. A later failure leaves files behind for removeSet.
void build(const std::string& dir, const std::string& cluster, ClusterKeyFiles* made) {
    // Entries left in the queue by earlier calls would otherwise appear in sslFail's text.
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            EVP_PKEY_free);
    if (!key) sslFail("cannot generate the Ed25519 key");

    BioText priv, pub, crt;
    if (!priv.bio || !pub.bio || !crt.bio) sslFail("cannot allocate");
    if (!PEM_write_bio_PrivateKey(priv.bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        sslFail("cannot encode the private key");
    if (!PEM_write_bio_PUBKEY(pub.bio, key.get())) sslFail("cannot encode the public key");

    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) sslFail("cannot make the certificate");
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    // 159 bits with the top one set make a positive serial number that fits the 20 octets X.509
    // allows: 19 full octets and 7 bits of the twentieth, whose free top bit spares DER an extra
    // sign octet.
    if (!serial || !BN_rand(serial.get(), 159, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        sslFail("cannot make the certificate's serial number");
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr))
        sslFail("cannot set the certificate's validity");
    // The certificate owns this name, which is edited in place. The issuer is a copy of it, so it
    // is set after both entries are added.
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>(cluster.c_str());
    if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("Zorvane"), -1, -1, 0) ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), name))
        sslFail("cannot name the cluster " + cluster + " in the certificate");
    if (!X509_set_pubkey(cert.get(), key.get())) sslFail("cannot put the public key in the certificate");
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert.get(), NID_subject_key_identifier, "hash");
    // The signature covers the fields set above, so it comes last. Ed25519 takes no separate
    // digest, hence the null.
    if (!X509_sign(cert.get(), key.get(), nullptr)) sslFail("cannot sign the certificate");
    if (!PEM_write_bio_X509(crt.bio, cert.get())) sslFail("cannot encode the certificate");

    writeNew(dir + "/" + kClusterPrivateKey, priv.text(), 0600);
    writeNew(dir + "/" + kClusterPublicKey, pub.text(), 0644);
    writeNew(dir + "/" + kClusterCertificate, crt.text(), 0644);
    std::string auth = dir + "/" + kAuthorizedKeys;
    if (::mkdir(auth.c_str(), 0700) != 0 || ::chmod(auth.c_str(), 0700) != 0)
        sysFail("cannot create " + auth);
    fsyncPath(auth, O_RDONLY | O_DIRECTORY);
    fsyncPath(dir, O_RDONLY | O_DIRECTORY);
    // Set before the rename, so it counts only when zv_create_cluster_keys returns 0.
    if (made) made->certificate = crt.text().c_str();
}

// Removes the half-built set (files and the empty authorized directory).
void removeSet(const std::string& dir) {
    // rmdir takes only empty directories, so the files go first and dir last. Errors are ignored,
    // as build() may have stopped before making some of them.
    for (const char* f : {kClusterPrivateKey, kClusterPublicKey, kClusterCertificate})
        ::unlink((dir + "/" + f).c_str());
    ::rmdir((dir + "/" + kAuthorizedKeys).c_str());
    ::rmdir(dir.c_str());
}

}  // namespace

int zv_create_cluster_keys(const string& directory, const string& cluster, ClusterKeyFiles* made,
                           string& why) {
    // The names below are built from dir, so trailing slashes go first: "/var/keys/" becomes
    // "/var/keys", with parent "/var" and template "/var/keys.new.XXXXXX".
    std::string dir = directory.c_str();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir[0] != '/') {
        why = string::format("the key directory \"%s\" is not an absolute path", dir.c_str());
        return -1;
    }
    struct stat st;
    // lstat counts a dangling symbolic link as existing too. This answers early, before a key is
    // made; the rename below covers a name that appears in the meantime.
    if (::lstat(dir.c_str(), &st) == 0) {
        why = string::format("the key directory %s exists already; it is not replaced", dir.c_str());
        return -1;
    }
    std::string parent = dir.substr(0, dir.rfind('/'));
    if (parent.empty()) parent = "/";
    // Made beside the target so that both lie in the same parent directory, since a rename cannot
    // cross filesystems. mkdtemp replaces the six X in temp itself.
    std::string temp = dir + ".new.XXXXXX";
    if (!::mkdtemp(temp.data())) {
        why = string::format("cannot create a directory beside %s: %s", dir.c_str(), std::strerror(errno));
        return -1;
    }
    try {
        // mkdtemp makes the directory 0700; 0755 lets other users reach the public key and the
        // certificate, while the private key keeps its own 0600.
        if (::chmod(temp.c_str(), 0755) != 0) sysFail("cannot set the mode of " + temp);
        build(temp, cluster.c_str(), made);
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST || errno == ENOTEMPTY)
                throw Failure{"the key directory " + dir + " exists already; it is not replaced"};
            sysFail("cannot rename " + temp + " to " + dir);
        }
        // The new name is an entry of the parent, which must be synced for the rename to survive a
        // crash.
        fsyncPath(parent, O_RDONLY | O_DIRECTORY);
    } catch (const Failure& f) {
        removeSet(temp);
        why = f.why.c_str();
        return -1;
    }
    return 0;
}

string zv_cluster_name(const ZvConfig& cfg, const string& localHost) {
    for (ZvStanza* m : cfg.getMClusterVector())
        if (!m->isDefault() && cfg.boolValue(m, "LOCAL")) return m->name();
    return localHost;
}

int zvr_cluster_auth(int version, ZvClusterAuthRequest* request, ZvError** error) {
    const char* me = "zvr_cluster_auth";
    auto fail = [&](ZvError* e) {
        if (error) {
            // An error object already in *error is freed first, so the caller must pass a pointer
            // that is null or owns a heap object.
            delete *error;
            *error = e;
        } else {
            delete e;
        }
        return -1;
    };
    if (version != ZVR_API_VERSION || !request || !request->action)
        return fail(new ZvError(0x83, 1, nullptr, "%s: The request is not valid (version %d).", me, version));
    if (*request->action != 0)
        return fail(new ZvError(0x83, 1, nullptr, "%s: The action %d is not known.", me, *request->action));
    if (::geteuid() != 0)
        return fail(new ZvError(0x83, 1, nullptr, 32, 31,
                                "%1$s: 2539-615 The %2$s command must be run as root.\n", "zvrclusterauth",
                                "-k"));
    ControlCommand cc(me);
    ZvConfig* cfg = cc.config();
    if (!cfg)
        return fail(new ZvError(0x83, 1, nullptr, 1, 16,
                                "%1$s: 2512-023 Could not obtain configuration data.\n", "zvrclusterauth"));
    string dir = cc.setting("CLUSTER_KEY_DIR");
    string why;
    ClusterKeyFiles made;
    if (zv_create_cluster_keys(dir, zv_cluster_name(*cfg, cc.hostName()), &made, why) != 0)
        return fail(new ZvError(0x83, 1, nullptr, "%s: The cluster keys were not created: %s.",
                                "zvrclusterauth", why.c_str()));
    return 0;
}
