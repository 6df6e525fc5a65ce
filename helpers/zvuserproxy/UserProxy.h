// zvuserproxy: the scheduler's helper that works as a job's owner. Started as root
// with -i, it takes the owner's identity from the Credential the scheduler sends and
// re-executes itself as "-f"; then, driven over descriptors 0 (in) and 1 (out) as
// XDR record streams, it parses a job command file (-p), sends the owner's files
// (-r), writes them (-w), copies them (-rw) or deletes them (-d). docs/userproxy.md.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/zvstring.h"
#include "frame/SingleThread.h"

class FileDesc;
class NetRecordStream;
class ZvError;

class ZvUserProxy : public ZvSingleNetProcess {
public:
    enum Mode : int {
        BECOME_USER = 0x1,
        AS_USER = 0x2,
        READ = 0x4,
        WRITE = 0x8,
        DELETE = 0x10,
        PARSE = 0x20
    };

    ZvUserProxy();
    ~ZvUserProxy() override;

    static ZvUserProxy* theZvUserProxy;

    void startThreads() override;
    void exit(int status) override;
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override { return "zvuserproxy"; }

    int modeFlags() const { return mode_; }
    // Unlinks the pending temporary files (async-signal-safe: the names are kept in
    // fixed buffers).
    void removeTmpFile();

private:
    [[noreturn]] void becomeUserFailed();
    void becomeUser();
    int parseUsersJCF();
    int receiveUsersJCF(const char* name);
    int getFileLists();
    int writeFilesToPipe();
    int readFilesFromPipe();
    int localFileCopy();
    void directCopy(const std::string& from, const std::string& to);
    int deleteFiles();
    bool sendInt(int v);
    void setTmp(char* slot, const std::string& name);
    void append(const std::string& text) { message_ += text; }

    int mode_ = 0;
    int exiting_ = 0;
    int route_status_ = 1;
    std::string message_;
    std::string pArg_;
    char submit_cwd_[1024] = {};
    char schedd_host_[1024] = {};
    char executable_name_[1024] = {};
    int jobid_ = 0, step_count_ = 0, route_command_ = 0;
    // Temporary names owned by this run (unlinked at exit); fixed buffers so the
    // signal path needs no allocation.
    char tmp_file_[4096] = {};
    char jcf_file_[4096] = {};
    std::vector<std::string> read_, write_, delete_;
    std::unique_ptr<FileDesc> inFd_, outFd_;
    std::unique_ptr<NetRecordStream> in_, out_;
};
