#include "core/io/folder_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/test_support.h"

namespace ostrelle {
namespace {

#ifndef _WIN32

using Refusal = LockAttempt::Refusal;
namespace fs = std::filesystem;

// Faults put into the system's calls: an errno for a call that should fail,
// 0 for the real call.
struct Faults {
    int open_write = 0;
    int open_read = 0;
    int lock = 0;
};
Faults faults;

// How many times a file was to be locked; a test may wait for further calls.
class CallCount {
public:
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    int get() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        count_ = 0;
    }
    // Until the count reaches `count`, or `limit` has passed.
    bool wait_for(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};
CallCount lock_calls;

std::intptr_t faulty_open(const std::string& path, bool read_only, std::error_code& error) {
    const int fault = read_only ? faults.open_read : faults.open_write;
    if (fault != 0) {
        error = {fault, std::generic_category()};
        return -1;
    }
    return system_lock_calls().open_file(path, read_only, error);
}

std::error_code faulty_lock(std::intptr_t handle) {
    lock_calls.add();
    if (faults.lock != 0) return {faults.lock, std::generic_category()};
    return system_lock_calls().lock_file(handle);
}

std::string this_host() {
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    return name;
}

// As the held file names its holder; without a start time as earlier
// versions wrote it.
std::string holder_text(const std::string& host, pid_t pid, const std::string& start = "") {
    return "host " + host + " pid " + std::to_string(pid) +
           (start.empty() ? "" : " start " + start) + "\n";
}

// When a process started, as the held file gives it: field 22 of its stat.
std::string start_of(pid_t pid) {
#ifdef __linux__
    const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number) fields >> field;
    return field;
#else
    (void)pid;
    return "";
#endif
}

// The id of a process that has come and gone.
pid_t ended_process() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

class FolderLockTest : public ::testing::Test {
protected:
    FolderLockTest() {
        faults = {};
        lock_calls.reset();
        before_ = replace_lock_calls_for_tests(
            {faulty_open, faulty_lock, system_lock_calls().close_file});
    }
    ~FolderLockTest() override { replace_lock_calls_for_tests(before_); }

    std::string lock_file() const { return dir_.path() + "/" + kLockFileName; }
    std::string held_file() const { return dir_.path() + "/" + kLockHeldFileName; }
    int entries() const {
        return static_cast<int>(std::distance(fs::directory_iterator(dir_.path()), {}));
    }

    test::TempDir dir_;

private:
    LockSystem before_{};
};

// One holder at a time, with the system's lock or with the held file.
TEST_F(FolderLockTest, OneHolderByLockOrHeldFile) {
    const struct {
        int lock_fault;
        bool uses_lock_file;
    } cases[] = {{0, false}, {ENOLCK, true}, {EOPNOTSUPP, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lock_fault);
        faults.lock = c.lock_fault;
        {
            const LockAttempt first = FolderLock::take(dir_.path());
            ASSERT_EQ(first.refusal, Refusal::none) << first.reason;
            ASSERT_TRUE(first.lock);
            EXPECT_EQ(first.lock->uses_lock_file(), c.uses_lock_file);
            if (c.uses_lock_file) {
                EXPECT_EQ(test::read_text(held_file()),
                          holder_text(this_host(), getpid(), start_of(getpid())));
            }

            const LockAttempt second = FolderLock::take(dir_.path());
            EXPECT_EQ(second.refusal, Refusal::held);
            EXPECT_FALSE(second.lock);
            EXPECT_EQ(second.reason, folder_locked_message(dir_.path()));
            EXPECT_FALSE(FolderLock::try_take(dir_.path()));
        }
        // The lock file stays; the held file goes with its lock.
        EXPECT_TRUE(fs::exists(lock_file()));
        EXPECT_FALSE(fs::exists(held_file()));
        EXPECT_TRUE(FolderLock::try_take(dir_.path()));
    }
}

TEST_F(FolderLockTest, WhatTheSystemRefuses) {
    const struct {
        const char* name;
        Faults faults;
        bool lock_file_exists;
        Refusal first;
        const char* failure;  // after "The folder <folder> cannot be locked: "
        bool second_taken;
    } cases[] = {
        {"lock file another user owns", {EACCES, 0, 0}, true, Refusal::none, "", false},
        {"read-only file system", {EROFS, 0, 0}, true, Refusal::none, "", false},
        // The writes themselves will fail and say why.
        {"folder not writable, no lock file", {EACCES, 0, 0}, false, Refusal::none, "", true},
        {"lock file not even readable",
         {EACCES, EACCES, 0},
         true,
         Refusal::failed,
         ".ostrelle.lock cannot be opened (Permission denied).",
         false},
        {"locking fails otherwise",
         {0, 0, EIO},
         true,
         Refusal::failed,
         ".ostrelle.lock cannot be locked (Input/output error).",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        if (c.lock_file_exists) test::write_text(dir.path() + "/" + kLockFileName, "");
        faults = c.faults;

        const LockAttempt first = FolderLock::take(dir.path());
        EXPECT_EQ(first.refusal, c.first);
        if (c.first == Refusal::failed) {
            EXPECT_FALSE(first.lock);
            EXPECT_EQ(first.reason, "The folder " + dir.path() + " cannot be locked: " + c.failure);
            continue;
        }
        ASSERT_TRUE(first.lock);
        EXPECT_FALSE(first.lock->uses_lock_file());
        const LockAttempt second = FolderLock::take(dir.path());
        EXPECT_EQ(second.refusal, c.second_taken ? Refusal::none : Refusal::held);
        EXPECT_EQ(fs::exists(dir.path() + "/" + kLockFileName), c.lock_file_exists);
    }
}

// A held file is taken over when it is provably nobody's: its process ended
// on this host or its number went to another process, or (where the
// system's lock is ours) it is empty. Any other is named with what to do.
TEST_F(FolderLockTest, StaleTakenOverOthersNamed) {
    const pid_t ended = ended_process();
    const std::string parent_start = start_of(getppid());
    const std::string leftover = "The folder " + dir_.path() + " is held by " + held_file();
    const struct {
        const char* name;
        std::string text;
        bool locks_work;
        bool taken;
        std::string says;  // the start of the reason; "" for the plain one
    } cases[] = {
        {"ended here, no locks", holder_text(this_host(), ended), false, true, ""},
        {"ended here, locks", holder_text(this_host(), ended, "12345"), true, true, ""},
#ifdef __linux__  // where a process's start can be told
        {"number reused, no locks", holder_text(this_host(), getppid(), "1"), false, true, ""},
        {"number reused, locks", holder_text(this_host(), getppid(), "1"), true, true, ""},
        {"running here, no locks", holder_text(this_host(), getppid(), parent_start), false, false,
         ""},
        {"running here, locks", holder_text(this_host(), getppid(), parent_start), true, false, ""},
#endif
        {"running here, no start", holder_text(this_host(), getppid()), true, false,
         leftover + ", made by process " + std::to_string(getppid()) +
             " of this machine, which still runs; if that is no Ostrelle"},
        {"another host, no locks", holder_text("elsewhere", ended), false, false,
         leftover + ", made by an Ostrelle on host elsewhere (pid " + std::to_string(ended) +
             "); if no Ostrelle is running there any more, delete that file."},
        {"another host, locks", holder_text("elsewhere", ended, "7"), true, false,
         leftover + ", made by an Ostrelle on host elsewhere"},
        {"not yet written, no locks", "", false, false, held_file() + " is empty: "},
        {"empty, locks", "", true, true, ""},
        {"names nobody", "whatever\n", true, false, leftover + ", which names no Ostrelle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(held_file(), c.text);
        faults.lock = c.locks_work ? 0 : ENOLCK;

        const LockAttempt attempt = FolderLock::take(dir_.path());
        EXPECT_EQ(attempt.refusal, c.taken ? Refusal::none : Refusal::held) << attempt.reason;
        if (!c.taken) {
            EXPECT_EQ(test::read_text(held_file()), c.text);
            if (c.says.empty()) {
                EXPECT_EQ(attempt.reason, folder_locked_message(dir_.path()));
            } else {
                EXPECT_TRUE(attempt.reason.starts_with(c.says)) << attempt.reason;
            }
        } else if (c.locks_work) {
            EXPECT_FALSE(fs::exists(held_file()));
        } else {
            EXPECT_EQ(test::read_text(held_file()),
                      holder_text(this_host(), getpid(), start_of(getpid())));
        }
        // Nothing moved aside is left behind: the lock file and the held file at most.
        EXPECT_LE(entries(), 2);
        fs::remove(held_file());
    }
}

// Neither lock file is opened through a link, nor waited on as a FIFO: the
// folder fails with a line naming the file, and nothing is made elsewhere.
TEST_F(FolderLockTest, LockFilesThatAreNoFiles) {
    test::TempDir elsewhere;
    const std::string target = elsewhere.path() + "/nologin";
    const struct {
        const char* name;
        bool held_file;  // the link is .ostrelle.lock.held, not .ostrelle.lock
        bool fifo;       // a FIFO instead of a link
        bool locks_work;
        std::string says;  // after "The folder <folder> cannot be locked: "
    } cases[] = {
        {"lock file a link", false, false, true, lock_file() + " is a symbolic link"},
        {"lock file a FIFO", false, true, true, lock_file() + " is not a regular file"},
        {"held file a link, locks", true, false, true, held_file() + " is a symbolic link"},
        {"held file a link, no locks", true, false, false, held_file() + " is a symbolic link"},
        {"held file a FIFO", true, true, false, held_file() + " is not a regular file (a FIFO)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.held_file ? held_file() : lock_file();
        if (c.fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            fs::create_symlink(target, path);
        }
        faults.lock = c.locks_work ? 0 : ENOLCK;

        const LockAttempt attempt = FolderLock::take(dir_.path());
        EXPECT_EQ(attempt.refusal, Refusal::failed);
        EXPECT_FALSE(attempt.lock);
        const std::string start = "The folder " + dir_.path() + " cannot be locked: ";
        EXPECT_TRUE(attempt.reason.starts_with(start + c.says)) << attempt.reason;
        EXPECT_TRUE(attempt.reason.ends_with("; delete it, and Ostrelle makes its own."))
            << attempt.reason;
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
        fs::remove(path);
    }
}

TEST_F(FolderLockTest, AWaitOutlastsABriefHold) {
    for (const int lock_fault : {0, ENOLCK}) {
        SCOPED_TRACE(lock_fault);
        faults.lock = lock_fault;
        std::unique_ptr<FolderLock> holder = FolderLock::try_take(dir_.path());
        ASSERT_TRUE(holder);
        const int calls_before = lock_calls.get();
        std::thread releaser([&] {
            // Lets go once the waiting taker has been refused and tries again.
            EXPECT_TRUE(lock_calls.wait_for(calls_before + 2, std::chrono::seconds(10)));
            holder.reset();
        });
        const LockAttempt waited = FolderLock::take(dir_.path(), std::chrono::seconds(30));
        releaser.join();
        EXPECT_GE(lock_calls.get(), calls_before + 2);
        EXPECT_EQ(waited.refusal, Refusal::none) << waited.reason;
        EXPECT_TRUE(waited.lock);
    }
}

// A wait that runs out reports the folder held.
TEST_F(FolderLockTest, WaitRunningOutReportsHeld) {
    for (const int lock_fault : {0, ENOLCK}) {
        SCOPED_TRACE(lock_fault);
        faults.lock = lock_fault;
        const auto holder = FolderLock::try_take(dir_.path());
        ASSERT_TRUE(holder);
        const LockAttempt waited = FolderLock::take(dir_.path(), std::chrono::milliseconds(80));
        EXPECT_EQ(waited.refusal, Refusal::held);
        EXPECT_FALSE(waited.lock);
        EXPECT_EQ(waited.reason, "Another Ostrelle is working on the folder " + dir_.path() + ".");
    }
}

#endif

}  // namespace
}  // namespace ostrelle
