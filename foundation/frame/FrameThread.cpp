#include "frame/FrameThread.h"

#include "sync/Thread.h"

namespace zv {

namespace {
void runFn(void* arg) {
    auto* fn = static_cast<std::function<void()>*>(arg);
    (*fn)();
    delete fn;
}
}  // namespace

int startFrameThread(const char* name, std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // Thread::start logs a failure itself; the entry was not run then.
    int rc = Thread::start(Thread::default_attrs, &runFn, heap, 0, name);
    if (rc < 0) {
        delete heap;
        return rc;
    }
    return 0;
}

}  // namespace zv
