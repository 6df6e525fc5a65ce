// The block-machine job manager: the master task reports its own pid before its
// exec; its start-up mail names the front-end node.
#include <unistd.h>

#include <cstdlib>

#include "JobMgr.h"
#include "base/dprintf.h"
#include "frame/TaskPids.h"
#include "process/Mailer.h"

void QuillwardMgr::initMasterTask() {
    int pid = static_cast<int>(::getpid());
    JobMgr::initMasterTask();
    // Lasting copies: putenv keeps the text it is given.
    Starter* st = Starter::theStarter;
    static std::string comm, step;
    comm = std::string("ZORV_COMM_DIR=") + (st ? st->commDirectory().c_str() : "");
    step = std::string("ZORV_STEP_ID=") + Starter::step_id.c_str();
    ::putenv(comm.data());
    ::putenv(step.data());
    if (zv_task_inst_pid_update(&pid, 1) != 0)
        dprintfx(D_ALWAYS, "%s The master task's process id did not reach the starter.\n",
                 Starter::step_id.c_str());
}

void QuillwardMgr::sendStartupMail() {
    Mailer* m = startupMailHeader();
    TaskInstance* ti = firstMasterInstance();
    TaskVars* tv = ti ? ti->taskVars() : nullptr;
    auto line = [&](int number, const char* label, const char* value) {
        m->append_line("%18s %s\n", dprintfToBuf(20, number, label).c_str(), value);
    };
    line(5, "Executable:", tv ? tv->executable.c_str() : "");
    line(6, "Job Step Type:", "Quillward");
    line(48, "Front End Node:", localMachine().c_str());
    m->send();
    delete m;
}
