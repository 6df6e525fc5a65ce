// The checkpoint control file of a parallel step: written on the master node before
// the step's tasks start, beside the step's checkpoint ("<checkpoint file>.cntl",
// the file under the checkpoint directory when its name is relative), as the job's
// owner, for the launcher's checkpoint of the step. Its text:
//   step <step id>
//   tasks <number of task instances, the master task's excepted>
//   task_geometry {(<task id>,...) ...}    one group per machine, in host-list order
#pragma once

#include "base/zvstring.h"

class Step;

class CkptCntlFile {
public:
    CkptCntlFile(const string& ckptDir, const string& ckptFile);
    ~CkptCntlFile();
    CkptCntlFile(const CkptCntlFile&) = delete;
    CkptCntlFile& operator=(const CkptCntlFile&) = delete;

    // Creates (or empties) the file, never through a link. 0 created; 1 it cannot
    // be created (message set: the step is rejected); 2 the checkpoint directory
    // does not exist (the step goes on without the file).
    int create(const char* who, string& message);
    // The step's task geometry; 0 written, 1 failed.
    int writeTaskGeometry(Step* step);
    int close();
    const string& path() const { return path_; }

private:
    string path_;
    int fd_ = -1;
};
