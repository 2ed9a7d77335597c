#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

// Ctrl-C and SIGTERM for the command line. A command that can stop cleanly
// catches the first one: it then starts no further work, finishes what is in
// hand and reports it; a second one ends the program at once. Outside such a
// command, or before it, the first one ends the program at once, as it would
// without this class.
//
// On POSIX systems the signals are blocked in the constructing thread, and so
// in every thread it starts later, and are waited for with sigwait on a thread
// of their own: whatever a stop does runs there, never in a signal handler.
// Construct it before any other thread starts.
namespace ostrelle {

// The exit status of a program ended by either signal, as a shell reports
// one ended by Ctrl-C.
inline constexpr int kExitStopped = 130;

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // From now on the first signal calls `on_stop` once, on the signal
    // thread, instead of ending the program. `on_stop` must not wait for
    // the thread that calls release().
    void catch_first(std::function<void()> on_stop);
    // The first signal ends the program at once again; a stop under way is
    // over when this returns.
    void release();

    // Set by the first signal that was caught.
    bool stop_requested() const { return stop_requested_.load(); }

    // What a signal does; called on the thread that waits for them.
    void deliver();

private:
    std::mutex mutex_;
    std::function<void()> on_stop_;
    std::atomic<bool> stop_requested_{false};
#ifndef _WIN32
    sigset_t waited_;
    sigset_t previous_mask_;
    int wake_signal_ = 0;  // one of the waited signals; none when both are ignored
    std::atomic<bool> closing_{false};
    std::jthread waiter_;
#endif
};

// Catches the first signal while it lives.
class CatchFirstStop {
public:
    // Does nothing without signals (a command run in-process).
    CatchFirstStop(StopSignals* stop_signals, std::function<void()> on_stop);
    ~CatchFirstStop();
    CatchFirstStop(const CatchFirstStop&) = delete;
    CatchFirstStop& operator=(const CatchFirstStop&) = delete;

private:
    StopSignals* stop_signals_;
};

}  // namespace ostrelle
