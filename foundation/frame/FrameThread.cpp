#include "frame/FrameThread.h"

#include <cstring>
#include <system_error>
#include <thread>

#include "base/dprintf.h"

namespace zv {

int startFrameThread(const char* name, std::function<void()> fn) {
    try {
        std::thread t(std::move(fn));
        t.detach();
        return 0;
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread %s.  Reason is %s\n",
                 "int zv::startFrameThread(const char*, std::function<void()>)", name ? name : "", e.what());
        return -e.code().value();
    }
}

}  // namespace zv
