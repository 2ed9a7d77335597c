#include "cli/stop_signals.h"

#include <cstdlib>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace ostrelle {

namespace {

[[noreturn]] void end_at_once() {
    // Other threads are still working: no destructors, no atexit handlers.
    // What they leave half-written is a temporary file the next run removes.
    std::_Exit(kExitStopped);
}

#ifdef _WIN32
// The console control handler takes no argument; there is one console.
std::atomic<StopSignals*> the_signals{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The system runs this on a thread of its own, so it may do real work.
    if (StopSignals* stop_signals = the_signals.load()) stop_signals->deliver();
    return TRUE;
}
#endif

}  // namespace

#ifdef _WIN32

StopSignals::StopSignals() {
    the_signals = this;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    the_signals = nullptr;
}

#else

StopSignals::StopSignals() {
    sigemptyset(&waited_);
    for (const int signal : {SIGINT, SIGTERM}) {
        // A signal ignored when the program starts (nohup, a background job
        // of a script) stays ignored.
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        sigaddset(&waited_, signal);
        if (wake_signal_ == 0) wake_signal_ = signal;
    }
    pthread_sigmask(SIG_BLOCK, &waited_, &previous_mask_);
    if (wake_signal_ == 0) return;
    waiter_ = std::jthread([this] {
        for (;;) {
            int signal = 0;
            if (sigwait(&waited_, &signal) != 0) continue;
            if (closing_) return;
            deliver();
        }
    });
}

StopSignals::~StopSignals() {
    if (waiter_.joinable()) {
        closing_ = true;
        pthread_kill(waiter_.native_handle(), wake_signal_);
        waiter_.join();
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

#endif

void StopSignals::catch_first(std::function<void()> on_stop) {
    std::lock_guard lock(mutex_);
    on_stop_ = std::move(on_stop);
}

void StopSignals::release() {
    std::lock_guard lock(mutex_);
    on_stop_ = nullptr;
}

void StopSignals::deliver() {
    // Under the lock, so that once release() returns no stop runs on what
    // the command is about to destroy.
    std::lock_guard lock(mutex_);
    if (stop_requested_ || !on_stop_) end_at_once();
    stop_requested_ = true;
    on_stop_();
}

CatchFirstStop::CatchFirstStop(StopSignals* stop_signals, std::function<void()> on_stop)
    : stop_signals_(stop_signals) {
    if (stop_signals_) stop_signals_->catch_first(std::move(on_stop));
}

CatchFirstStop::~CatchFirstStop() {
    if (stop_signals_) stop_signals_->release();
}

}  // namespace ostrelle
