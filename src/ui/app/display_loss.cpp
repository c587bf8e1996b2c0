#include "ui/app/display_loss.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "ui/app/main_window.h"

namespace {

std::atomic<MainWindow*> guardedWindow{nullptr};
std::thread::id uiThread;

void CloseAtExit() {
    MainWindow* window = guardedWindow.exchange(nullptr);
    if (window == nullptr || window->Closed() || std::this_thread::get_id() != uiThread) {
        return;
    }
    Log(LogLevel::Warning, "desktop",
        "the program is ending with its window open (the display went away): closing in order");
    window->CloseWithoutDisplay();
}

}  // namespace

DisplayLossGuard::DisplayLossGuard(MainWindow& window) {
    // exit destroys what is static in the reverse order of its making, and runs this handler
    // in that order too: made once the window was built, it runs before anything static the
    // clean-up uses is gone.
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (std::atexit(CloseAtExit) != 0) {
            Log(LogLevel::Warning, "desktop",
                "no clean-up at exit: should the display go away, the window closes unsaved");
        }
    });
    uiThread = std::this_thread::get_id();
    guardedWindow.store(&window);
}

DisplayLossGuard::~DisplayLossGuard() {
    guardedWindow.store(nullptr);
}
