// The watcher's Linux part: Xlib and the screen saver extension on ":0".
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "Kbdd.h"
#include "base/dprintf.h"

namespace {

const char* const kDisplay = ":0";

// Xlib ends the process once this handler returns, so a lost display connection ends the watcher.
// With effective uid 0 the log line is written between unsetEuid and setEuid(0), which leaves the
// uid as it was found.
int x_io_error_handler(Display*) {
    bool root = ::geteuid() == 0;
    if (root) NetProcess::unsetEuid();
    dprintfx(D_ALWAYS, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", errno);
    if (root) NetProcess::setEuid(0);
    return 0;
}

class KbddLinux : public KbddGeneric {
public:
    explicit KbddLinux(Kbdd& k) : kbdd_(k) {}
    ~KbddLinux() override {
        if (info_) XFree(info_);
        if (display_) XCloseDisplay(display_);
    }
    void init_x_kbdd() override { polls_per_update_ = kbdd_.pollsPerUpdate(); }

    // Called with configLock held, and returns with it held on each path. The lock is given up
    // around the calls that reach the X server, which can block, so a configuration reread need
    // not wait for the display.
    void checkKeyboard() override {
        SemaphoreConfig& lock = kbdd_.configLock();
        if (!ready_) {
            // A connection attempt is made only when the count is 0. With polls_per_update_ at 24,
            // a failed attempt at poll 1 is followed by the next at poll 25; at a 5-second
            // interval that is 120 seconds.
            if (poll_count_ == 0) {
                lock.v("KbddLinux::checkKeyboard");
                init_x_screen_saver_ext();
                lock.pr("KbddLinux::checkKeyboard");
            }
            if (++poll_count_ >= polls_per_update_) poll_count_ = 0;
            if (!ready_) return;
        }
        lock.v("KbddLinux::checkKeyboard");
        bool used = active();
        lock.pr("KbddLinux::checkKeyboard");
        if (used) {
            dprintfx(D_FULLDEBUG, "Not idle\n");
            kbdd_.update_startd();
        }
    }

private:
    void open_display() {
        dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", kDisplay);
        NetProcess::setEuid(0);
        display_ = XOpenDisplay(kDisplay);
        NetProcess::unsetEuid();
        dprintfx(D_ALWAYS, display_ ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n",
                 kDisplay);
    }

    void init_x_screen_saver_ext() {
        XSetIOErrorHandler(x_io_error_handler);
        // A display that is already open is kept when this runs again after a failed query; the
        // extension check and the info block are redone on the same connection.
        if (!display_) open_display();
        if (!display_) {
            dprintfx(D_ALWAYS, "Could not open display\n");
            return;
        }
        int event = 0, error = 0;
        if (XScreenSaverQueryExtension(display_, &event, &error))
            dprintfx(D_FULLDEBUG, "Display supports ScreenSaverExtension\n");
        else
            dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
        if (info_) XFree(info_);
        info_ = XScreenSaverAllocInfo();
        if (!info_) {
            dprintfx(D_ALWAYS,
                     "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
            return;
        }
        screen_ = XDefaultScreen(display_);
        root_ = XRootWindow(display_, screen_);
        ready_ = true;
    }

    bool active() {
        // INT_MAX stands unless the query succeeds, and no interval is larger, so a failed query
        // never counts as use. Clearing ready_ then sends later polls back through the set-up.
        idle_ = INT_MAX;
        if (XScreenSaverQueryInfo(display_, root_, info_)) {
            idle_ = static_cast<long>(info_->idle);
            dprintfx(D_FULLDEBUG, "screen saver idle time = %d seconds\n", static_cast<int>(idle_ / 1000));
        } else {
            std::printf("Display DOES NOT supports ScreenSaverExtension");
            std::fflush(stdout);
            ready_ = false;
        }
        return kbddActive(idle_, kbdd_.pollingInterval());
    }

    Kbdd& kbdd_;
    Display* display_ = nullptr;
    int screen_ = 0;
    Window root_ = 0;
    bool ready_ = false;
    int poll_count_ = 0;
    int polls_per_update_ = 24;
    long idle_ = INT_MAX;
    XScreenSaverInfo* info_ = nullptr;
};

}  // namespace

KbddGeneric* allocKbddLinux(Kbdd& k) { return new KbddLinux(k); }
