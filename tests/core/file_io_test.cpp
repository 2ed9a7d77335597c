#include "core/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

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

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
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

}  // namespace
}  // namespace ostrelle
