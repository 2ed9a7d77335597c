#include "core/io/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#endif

#include "core/io/folder_lock.h"
#include "support/test_support.h"

#ifdef __linux__
namespace {
// What link() fails with instead of linking, to stand for file systems
// without hard links; 0 links as usual.
int injected_link_error = 0;

// link() fails with `error` for the life of the object.
class LinkFails {
public:
    explicit LinkFails(int error) { injected_link_error = error; }
    ~LinkFails() { injected_link_error = 0; }
    LinkFails(const LinkFails&) = delete;
    LinkFails& operator=(const LinkFails&) = delete;
};
}  // namespace

// Takes the place of the C library's link() in this test program.
extern "C" int link(const char* from, const char* to) noexcept {
    if (injected_link_error != 0) {
        errno = injected_link_error;
        return -1;
    }
    using Link = int (*)(const char*, const char*);
    static const Link real = reinterpret_cast<Link>(dlsym(RTLD_NEXT, "link"));
    return real(from, to);
}
#endif

namespace ostrelle {
namespace {

TEST(PathText, FolderAndFileParts) {
    const struct {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {
        {"/art/A/1.jpg", "/art/A", "1.jpg"},
        {"/art/shots.jpg/hall.jpg", "/art/shots.jpg", "hall.jpg"},
        {"/a.jpg", "/", "a.jpg"},
        {"a.jpg", "", "a.jpg"},
        {"/art//b.jpg", "/art/", "b.jpg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder_part(c.path), c.folder) << c.path;
        EXPECT_EQ(file_name_part(c.path), c.name) << c.path;
    }
    EXPECT_EQ(join_path("/", "mockup_output.jpg"), "/mockup_output.jpg");
    EXPECT_EQ(join_path("/art", "x.json"), "/art/x.json");
}

// Replaces the whole file and leaves no temporary behind.
TEST(AtomicWrite, ReplacesTheWholeFile) {
    test::TempDir dir;
    const std::string target = dir.path() + "/history.json";
    write_file_atomic(target, "first version, rather long");
    write_file_atomic(target, "second");
    EXPECT_EQ(read_text_file(target), "second");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
    // A folder that does not exist: the write fails and says so.
    EXPECT_THROW(write_file_atomic(dir.path() + "/missing/x.json", "x"), std::runtime_error);
}

TEST(FoldersOverlap, SameNestedOrApart) {
    test::TempDir dir;
    const std::string art = dir.file("lib/art/x");
    std::filesystem::create_directories(art);
    std::filesystem::create_directories(dir.path() + "/lib/bases");
    std::filesystem::create_directory_symlink(dir.path() + "/lib/art", dir.path() + "/link");
    const std::string lib = dir.path() + "/lib";
    EXPECT_TRUE(folders_overlap(lib + "/art", lib + "/art/"));
    EXPECT_TRUE(folders_overlap(lib + "/art", lib + "/art/x"));
    EXPECT_TRUE(folders_overlap(lib + "/art/x", lib));
    EXPECT_TRUE(folders_overlap(dir.path() + "/link", lib + "/art/x"));  // through a link
    EXPECT_TRUE(folders_overlap(lib + "/bases/../art", lib + "/art"));
    EXPECT_FALSE(folders_overlap(lib + "/art", lib + "/bases"));
    EXPECT_FALSE(
        folders_overlap(lib + "/art", lib + "/artworks"));  // a shared prefix is not nesting
    EXPECT_FALSE(folders_overlap("", lib));
}

#ifndef _WIN32
// The process id of a process that has ended.
pid_t ended_process() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

TEST(StaleTemporaries, OnlyOursFromEndedProcessesGo) {
    test::TempDir dir;
    // Our own name for a temporary, with another process id put in.
    const std::string own = write_temporary(dir.path() + "/a.jpg", "x");
    const std::string own_name = file_name_part(own);
    const std::string dead = std::to_string(ended_process());
    const std::string pid = std::to_string(getpid());
    std::string dead_name = own_name;
    dead_name.replace(dead_name.find("-" + pid + "-"), pid.size() + 2, "-" + dead + "-");

    const std::vector<std::string> stale = {
        dead_name,
        "b.json.ostrelle-" + dead + "-7.tmp",  // as earlier versions named them
    };
    const std::vector<std::string> kept = {
        own_name,                                      // a process that runs
        "c.jpg.ostrelle-0badf00d-" + dead + "-1.tmp",  // another machine's
        "notes.ostrelle-" + dead + "-x.tmp",
        "d.jpg.ostrelle-" + dead + "-1.tmp.jpg",
        "ostrelle-" + dead + "-1.tmp",
        "e.tmp",
    };
    for (const auto& name : stale) test::write_text(dir.path() + "/" + name, "left over");
    for (const auto& name : kept) test::write_text(dir.path() + "/" + name, "the user's");

    EXPECT_EQ(remove_stale_temporaries(dir.path()), 2);
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + name));
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + name));
}

// A mockup recorded in its folder's history waits in its temporary for the
// next run to give it its name: the pending record of its folder (or of the
// folder above, for mockups named by a pattern) keeps it, however stale.
TEST(StaleTemporaries, NamedByAPendingRecordStay) {
    test::TempDir dir;
    const std::string dead = std::to_string(ended_process());
    const std::string named = "mockup_output.jpg.ostrelle-" + dead + "-1.tmp";
    const std::string other = "mockup_output_0.jpg.ostrelle-" + dead + "-2.tmp";
    const auto record = [&](const std::string& folder, const std::string& text) {
        test::write_text(dir.file(folder + "/" + kPendingLinkFile), text);
    };
    const auto pending = [](const std::string& temporary) {
        return "{\"temporary\": \"" + temporary + "\"}";
    };
    record("art", pending(dir.path() + "/art/" + named));
    record("named", pending(dir.path() + "/named/mockups/" + named));
    record("broken", "{\"tempor");
    for (const std::string folder : {"art", "named/mockups", "broken", "none"}) {
        SCOPED_TRACE(folder);
        test::write_text(dir.file(folder + "/" + named), "recorded mockup");
        test::write_text(dir.file(folder + "/" + other), "left over");
        const std::string path = dir.path() + "/" + folder;
        const bool held = folder != "none";
        // A record that cannot be read keeps every temporary for the run that reads it.
        const bool broken = folder == "broken";
        EXPECT_EQ(named_by_pending_link(path, named), held);
        EXPECT_EQ(named_by_pending_link(path, other), broken);
        EXPECT_EQ(remove_stale_temporaries(path), (held ? 0 : 1) + (broken ? 0 : 1));
        EXPECT_EQ(std::filesystem::exists(path + "/" + named), held);
        EXPECT_EQ(std::filesystem::exists(path + "/" + other), broken);
    }
}

// Names near the length limit get temporaries that are known as ours.
TEST(AtomicWrite, NamesNearTheLengthLimit) {
    test::TempDir dir;
    const std::string pid = std::to_string(getpid());
    const std::string dead = std::to_string(ended_process());
    // 240 bytes each, mostly three-byte characters; the lead shifts them so
    // that a cut by bytes alone would split one.
    for (const std::string lead : {"", "a", "ab"}) {
        std::string name = lead;
        for (int i = 0; i < 78; ++i) name += "\u20ac";
        name += std::string(2 - lead.size(), 'x') + ".jpg";
        ASSERT_EQ(name.size(), 240u);
        SCOPED_TRACE(lead);

        const std::string target = dir.path() + "/" + name;
        write_file_atomic(target, "picture");
        EXPECT_EQ(read_text_file(target), "picture");

        const std::string temporary = file_name_part(write_temporary(target, "x"));
        EXPECT_LE(temporary.size(), 255u);
        const std::string kept = temporary.substr(0, temporary.rfind(".ostrelle-"));
        EXPECT_TRUE(name.starts_with(kept));
        EXPECT_GE(kept.size(), 200u);
        EXPECT_EQ((kept.size() - lead.size()) % 3, 0u) << "cut inside a character";

        EXPECT_FALSE(is_stale_temporary(temporary));  // this process runs
        std::string left_over = temporary;
        left_over.replace(left_over.rfind("-" + pid + "-"), pid.size() + 2, "-" + dead + "-");
        EXPECT_TRUE(is_stale_temporary(left_over));
    }
}

// Runs `read` and, should it still wait on the FIFO `fifo` after the limit,
// opens the FIFO for writing so that it ends; whether it had to.
template <typename Read>
bool waited_on_fifo(const std::string& fifo, Read read) {
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    bool unblocked = false;
    std::thread guard([&] {
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
        unblocked = true;
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    read();
    finished.set_value();
    guard.join();
    return unblocked;
}

// Only regular files are read: a FIFO would wait for ever, a device never
// end. Links are followed to regular files unless refused.
TEST(ReadingFiles, OnlyRegularFiles) {
    test::TempDir dir;
    test::write_text(dir.file("room.jpg"), "bytes");
    ASSERT_EQ(mkfifo(dir.file("pipe.jpg").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.file("room.jpg"), dir.file("link.jpg"));
    std::filesystem::create_symlink(dir.file("pipe.jpg"), dir.file("pipe_link.jpg"));
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.jpg"));
    std::filesystem::create_directory(dir.file("folder.jpg"));
    const struct {
        const char* name;
        Links links;
        const char* refusal;  // after the path; nullptr: read
    } cases[] = {
        {"room.jpg", Links::follow, nullptr},
        {"room.jpg", Links::refuse, nullptr},
        {"link.jpg", Links::follow, nullptr},
        {"link.jpg", Links::refuse, " is a symbolic link"},
        {"pipe.jpg", Links::follow, " is not a regular file (a FIFO)"},
        {"pipe_link.jpg", Links::follow, " is not a regular file (a link to a FIFO)"},
        {"zero.jpg", Links::follow, " is not a regular file (a link to a device)"},
        {"zero.jpg", Links::refuse, " is a symbolic link"},
        {"folder.jpg", Links::follow, " is not a regular file (a folder)"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        SCOPED_TRACE(c.name + std::string(c.links == Links::follow ? " followed" : " refused"));
        for (const bool text : {true, false}) {
            std::string read;
            std::string refused;
            const bool waited = waited_on_fifo(dir.file("pipe.jpg"), [&] {
                try {
                    if (text) {
                        read = read_text_file(path, c.links);
                    } else {
                        const std::vector<unsigned char> bytes =
                            read_binary_file(path, 1 << 20, c.links);
                        read.assign(bytes.begin(), bytes.end());
                    }
                } catch (const NotARegularFile& error) {
                    refused = error.what();
                }
            });
            EXPECT_FALSE(waited);
            if (c.refusal) {
                EXPECT_EQ(refused.substr(0, path.size()), path);
                EXPECT_TRUE(refused.substr(path.size()).starts_with(c.refusal)) << refused;
                EXPECT_EQ(read, "");
            } else {
                EXPECT_EQ(refused, "");
                EXPECT_EQ(read, "bytes");
            }
        }
    }
}

// A folder to write into is made, or taken when one stands there; a link
// or a file in its place is refused.
TEST(CreateFolder, OnlyARealFolder) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.file("there"));
    std::filesystem::create_directory(dir.file("elsewhere"));
    std::filesystem::create_directory_symlink(dir.file("elsewhere"), dir.file("link"));
    test::write_text(dir.file("file"), "the user's");
    const std::pair<const char*, bool> cases[] = {
        {"new", true}, {"there", true}, {"link", false}, {"file", false}};
    for (const auto& [name, made] : cases) {
        SCOPED_TRACE(name);
        if (made) {
            EXPECT_NO_THROW(create_folder(dir.file(name)));
            EXPECT_TRUE(
                std::filesystem::is_directory(std::filesystem::symlink_status(dir.file(name))));
        } else {
            EXPECT_THROW(create_folder(dir.file(name)), WriteError);
        }
    }
    EXPECT_EQ(test::read_text(dir.file("file")), "the user's");
}

#ifdef __linux__
// Without hard links, the name is tested, then renamed.
TEST(RenameNoReplace, WithoutHardLinks) {
    // 0: the file system links as usual.
    for (const int error : {0, EPERM, ENOSYS, EOPNOTSUPP, EINVAL}) {
        SCOPED_TRACE(error);
        test::TempDir dir;
        const std::string target = dir.path() + "/mockup_output.jpg";
        const std::string first = write_temporary(target, "first");
        const std::string second = write_temporary(target, "second");
        const LinkFails fails(error);
        EXPECT_TRUE(rename_no_replace(first, target));
        EXPECT_FALSE(rename_no_replace(second, target));  // a taken name is never replaced
        EXPECT_EQ(read_text_file(target), "first");
        EXPECT_FALSE(entry_exists(first));
        EXPECT_TRUE(entry_exists(second));
    }

    // Any other failure is the caller's to report; nothing is renamed.
    test::TempDir dir;
    const std::string target = dir.path() + "/mockup_output.jpg";
    const std::string temporary = write_temporary(target, "x");
    try {
        const LinkFails fails(EIO);
        rename_no_replace(temporary, target);
        ADD_FAILURE() << "no error";
    } catch (const WriteError& error) {
        EXPECT_EQ(error.code(), std::errc::io_error);
    }
    EXPECT_FALSE(entry_exists(target));
    EXPECT_TRUE(entry_exists(temporary));
}

#endif

// One holder at a time, and the lock of a process that ended is taken over.
TEST(FolderLock, OneHolderAtATime) {
    test::TempDir dir;
    {
        const auto first = FolderLock::try_take(dir.path());
        ASSERT_TRUE(first);
        EXPECT_FALSE(FolderLock::try_take(dir.path()));
    }
    EXPECT_TRUE(FolderLock::try_take(dir.path()));

    // A program killed while it held the folder.
    const pid_t child = fork();
    if (child == 0) {
        const auto held = FolderLock::try_take(dir.path());
        if (held) kill(getpid(), SIGKILL);
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + kLockFileName));
    EXPECT_TRUE(FolderLock::try_take(dir.path()));
}
#endif

}  // namespace
}  // namespace ostrelle
