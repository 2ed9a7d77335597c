// The command line's arguments, output and exit statuses, driven in-process
// over small libraries drawn by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "cli/arguments.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/manifest.h"
#include "core/io/file_io.h"
#include "core/io/folder_lock.h"
#include "core/io/image_io.h"
#include "core/io/json_format.h"
#include "core/io/settings_file.h"
#include "core/run/settings.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;

// Calls the parser directly, with the arguments as they follow the program's name, and reads the
// CommandLine it returns. An option that was not given has to stay unset, which is why the absent
// base and folder are tested as false and not against some default.
TEST(CliArguments, EachCommandTakesItsOwnOptions) {
    const CommandLine prepare = parse_command_line({"prepare", "--yes", "--base", "b"});
    EXPECT_EQ(prepare.command, Command::prepare);
    EXPECT_TRUE(prepare.yes);
    EXPECT_EQ(prepare.base, "b");

    // Mixes what the parser has to accept side by side: a flag before the command, a value joined
    // with "=", and a value as the next argument.
    const CommandLine run = parse_command_line(
        {"--quiet", "run", "--limit=3", "--ar", "1.7", "--images", "i", "--json"});
    EXPECT_EQ(run.command, Command::run);
    EXPECT_EQ(run.limit, 3);
    EXPECT_EQ(run.ar, 1.7);
    EXPECT_EQ(run.images, "i");
    EXPECT_TRUE(run.quiet && run.json && !run.yes);
    EXPECT_FALSE(run.base || run.folder);

    const CommandLine shared =
        parse_command_line({"run", "--workers", "2", "--cache=1500M", "--verbose"});
    EXPECT_EQ(shared.workers, 2);
    // Sizes count in powers of two: 1500M is 1500 times 1048576, or 1572864000 bytes.
    EXPECT_EQ(shared.cache, std::size_t{1500} << 20);
    EXPECT_TRUE(shared.verbose && !shared.quiet);

    // The ends of each range are inside it.
    EXPECT_EQ(parse_command_line({"run", "--limit", "1"}).limit, 1);
    EXPECT_EQ(parse_command_line({"run", "--limit", "100"}).limit, 100);
    EXPECT_EQ(parse_command_line({"run", "--ar", "1.2"}).ar, 1.2);
    EXPECT_EQ(parse_command_line({"run", "--ar", "2.0"}).ar, 2.0);
    EXPECT_EQ(parse_command_line({"run", "--workers", "256"}).workers, 256);
    const CommandLine output = parse_command_line(
        {"run", "--long-edge", "2000", "--format=avif", "--quality", "1", "--max-bytes", "0"});
    // Zero is a value of its own for two of these options, not a mistake: --max-bytes 0 sets no
    // limit, and --long-edge takes 0 although its range otherwise begins at 64. The values 1 to 63
    // are refused, as the next test checks at 63.
    EXPECT_EQ(output.long_edge, 2000);
    EXPECT_EQ(output.format, OutputFormat::avif);
    EXPECT_EQ(output.quality, 1);
    EXPECT_EQ(output.max_bytes, 0);
    EXPECT_EQ(parse_command_line({"run", "--long-edge", "0"}).long_edge, 0);
    EXPECT_EQ(parse_command_line({"run", "--long-edge", "64"}).long_edge, 64);
    EXPECT_EQ(parse_command_line({"run", "--long-edge", "20000"}).long_edge, 20000);
    EXPECT_EQ(parse_command_line({"run", "--quality", "100"}).quality, 100);
    // The unit letter may be in either case, and a number without one is plain bytes. 65536K is
    // 65536 times 1024, the same 67108864 bytes as 64M, which is the smallest size accepted;
    // 100000000 without a unit passes because it lies above that.
    const struct {
        const char* size;
        std::size_t bytes;
    } sizes[] = {
        {"64M", std::size_t{64} << 20}, {"512m", std::size_t{512} << 20},
        {"2G", std::size_t{2} << 30},   {"65536K", std::size_t{64} << 20},
        {"100000000", 100000000},       {"1T", std::size_t{1} << 40},
    };
    for (const auto& c : sizes) {
        EXPECT_EQ(parse_command_line({"run", "--cache", c.size}).cache, c.bytes) << c.size;
    }

    const CommandLine named =
        parse_command_line({"run", "--name", "{artwork}_{room}", "--manifest=m.csv"});
    // The parser hands the pattern on with its placeholders unfilled, since they get their values
    // per mockup during the run.
    EXPECT_EQ(named.name, "{artwork}_{room}");
    EXPECT_EQ(named.manifest, "m.csv");
    EXPECT_FALSE(named.room_light);
    EXPECT_TRUE(parse_command_line({"run", "--room-light"}).room_light);
    EXPECT_THROW(parse_command_line({"prepare", "--room-light"}), UsageError);

    // Pictures are the arguments left over once options have taken their values. Here "b" belongs
    // to --base, so only a.jpg and c.png remain, in the order given, although an option stands
    // between them.
    const CommandLine undo =
        parse_command_line({"prepare", "--undo", "a.jpg", "--base", "b", "c.png"});
    EXPECT_TRUE(undo.undo && !undo.all);
    EXPECT_EQ(undo.pictures, (std::vector<std::string>{"a.jpg", "c.png"}));
    // --all comes before --undo here, so whether the two go together can be judged only after the
    // last argument has been read, not when --all is met.
    EXPECT_TRUE(parse_command_line({"prepare", "--all", "--undo"}).all);
    EXPECT_TRUE(parse_command_line({"prepare", "--forget-originals"}).forget_originals);
    EXPECT_TRUE(parse_command_line({"prepare", "--originals", "--json"}).originals);

    // The parser keeps the trailing slash as typed. Making the name absolute and dropping the
    // slash is the work of absolute_folder, tested further down.
    EXPECT_EQ(parse_command_line({"run", "--folder", "f/"}).folder, "f/");
    // --help wins even when an unknown option stands before it, so a request for help is not
    // answered with an error about the rest of the line.
    EXPECT_EQ(parse_command_line({"run", "--nonsense", "--help"}).command, Command::help);
    EXPECT_EQ(parse_command_line({"help"}).command, Command::help);
    EXPECT_EQ(parse_command_line({"--version"}).command, Command::version);
}

// Each argument list has to end in a UsageError whose text contains the given words. Where an
// earlier row already checks the full sentence for an option, later rows look only for the refused
// value in quotes.
TEST(CliArguments, MistakesAreNamedInOneLine) {
    // Most numeric rows sit one step outside a range. Others aim at parsing: "3x" must not be read
    // as 3, and "nan" compares false with both ends, so a check that only rejects values below 1.2
    // or above 2.0 would let it through. 99999999999T is about 1.1e23 bytes, beyond the 1.8e19
    // that 64 bits hold, and must be refused instead of wrapping round to a small size.
    const struct {
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{}, "no command given"},
        {{"make"}, "unknown command \"make\""},
        {{"run", "extra"}, "unexpected argument \"extra\""},
        {{"prepare", "a.jpg"}, "unexpected argument \"a.jpg\""},
        {{"prepare", "--undo"}, "--undo needs the pictures to put back, or --all"},
        {{"prepare", "--undo", "--all", "a.jpg"},
         "--undo takes the pictures to put back or --all, not both"},
        {{"prepare", "--all"}, "--all goes with --undo"},
        {{"prepare", "--yes", "--forget-originals"},
         "--yes, --undo, --forget-originals and --originals exclude each other"},
        {{"run", "--undo"}, "--undo is not an option of run"},
        {{"run", "-x"}, "unknown option -x"},
        {{"run", "--yes"}, "--yes is not an option of run"},
        {{"prepare", "--images", "i"}, "--images is not an option of prepare"},
        {{"run", "--base"}, "--base needs a value"},
        {{"run", "--base="}, "--base needs a value"},
        {{"run", "--quiet=1"}, "--quiet takes no value"},
        {{"run", "--limit", "2", "--limit", "3"}, "--limit is given twice"},
        {{"run", "--images", "i", "--folder", "f"}, "--images and --folder exclude each other"},
        {{"run", "--quiet", "--verbose"}, "--quiet and --verbose exclude each other"},
        // The window's ranges: a value its steppers cannot reach is refused.
        {{"run", "--limit", "0"}, "--limit takes a whole number from 1 to 100, not \"0\""},
        {{"run", "--limit", "101"}, "--limit takes a whole number from 1 to 100, not \"101\""},
        {{"run", "--limit", "3x"}, "not \"3x\""},
        {{"run", "--ar", "1"}, "--ar takes a number from 1.2 to 2.0, not \"1\""},
        {{"run", "--ar", "1.19"}, "not \"1.19\""},
        {{"run", "--ar", "2.01"}, "not \"2.01\""},
        {{"run", "--ar", "nan"}, "--ar takes a number from 1.2 to 2.0"},
        {{"run", "--workers", "0"}, "--workers takes a whole number from 1 to 256, not \"0\""},
        {{"run", "--workers", "257"}, "not \"257\""},
        {{"prepare", "--workers", "2"}, "--workers is not an option of prepare"},
        {{"run", "--cache", "63M"}, "--cache takes a size of at least 64M, such as 512M or 2G"},
        {{"run", "--cache", "2X"}, "not \"2X\""},
        {{"run", "--cache", "G"}, "not \"G\""},
        {{"run", "--cache", "-1G"}, "not \"-1G\""},
        {{"run", "--cache", "99999999999T"}, "not \"99999999999T\""},
        {{"run", "--long-edge", "63"},
         "--long-edge takes a whole number of pixels, 0 or 64 to 20000, not \"63\""},
        {{"run", "--long-edge", "20001"}, "not \"20001\""},
        {{"run", "--long-edge", "-1"}, "not \"-1\""},
        {{"run", "--format", "jpg"}, "--format takes jpeg, webp, avif or png, not \"jpg\""},
        {{"run", "--quality", "0"}, "--quality takes a whole number from 1 to 100, not \"0\""},
        {{"run", "--quality", "101"}, "not \"101\""},
        {{"run", "--max-bytes", "-5"}, "--max-bytes takes a whole number of bytes from 0"},
        {{"prepare", "--format", "png"}, "--format is not an option of prepare"},
        {{"run", "--name", ""},
         "--name takes a pattern for the mockups' file names, such as {artwork}_{room}, not "
         "\"\""},
        {{"run", "--name="}, "--name takes a pattern"},
        {{"run", "--name"}, "--name needs a value"},
        {{"run", "--manifest="}, "--manifest needs a value"},
        {{"prepare", "--manifest", "m.csv"}, "--manifest is not an option of prepare"},
    };
    for (const auto& c : cases) {
        try {
            // Returning from this call means that the arguments were accepted, so the next
            // statement records a failure. An exception of another type is not caught here and
            // fails the test as well.
            parse_command_line(c.arguments);
            ADD_FAILURE() << c.says;
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
}

// Folders are named as every run of the library names them.
TEST(CliArguments, FoldersNamedAsRunsNameThem) {
    // Relative names are joined to the current folder, "." and ".." are resolved, and a trailing
    // slash goes. The root is the exception: dropping its only slash would leave an empty name.
    const std::string here = fs::current_path().string();
    EXPECT_EQ(absolute_folder("art/red/"), here + "/art/red");
    EXPECT_EQ(absolute_folder("./art/../art/red"), here + "/art/red");
    EXPECT_EQ(absolute_folder("/lib/art/"), "/lib/art");
    EXPECT_EQ(absolute_folder("/"), "/");
}

// The bar counts and tells the time left, in the width it has.
TEST(CliProgress, BarFitsTheWidthItHas) {
    // Built piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + std::string.
    const auto bar = [](std::size_t filled, std::size_t empty, std::string_view text) {
        std::string line = "[";
        line.append(filled, '#').append(empty, '.').append("]  ").append(text);
        return line;
    };
    // The arguments are the count done, the total, the seconds spent, the noun and the columns
    // available. With nothing done there is no pace to work from, so no time left is given.
    EXPECT_EQ(progress_bar_text(0, 70, 0.0, "mockups", 80), bar(0, 40, "0 of 70 mockups"));
    // At 80 columns the bar stops growing at 40 cells, and 35 of 70 fills half of them, 20. At
    // this pace 2 seconds remain, and so short a rest is not mentioned.
    EXPECT_EQ(progress_bar_text(35, 70, 2.0, "mockups", 80), bar(20, 20, "35 of 70 mockups"));
    // Ten mockups in 20 seconds make 2 seconds each, so the remaining 60 need 120 seconds, 2
    // minutes. The text takes 34 columns and the brackets with two spaces take 4; 11 cells bring
    // the line to 49, one below the width. Ten seventieths of 11 cells is 1.57, rounded down to 1.
    EXPECT_EQ(progress_bar_text(10, 70, 20.0, "mockups", 50),
              bar(1, 10, "10 of 70 mockups, about 2 min left"));
    // At 30 columns no cell fits beside the text, so the text is expected alone and uncut,
    // although it is 34 characters long.
    EXPECT_EQ(progress_bar_text(10, 70, 20.0, "mockups", 30), "10 of 70 mockups, about 2 min left");
    // A total of zero must not be divided by; the bar counts as full.
    EXPECT_EQ(progress_bar_text(0, 0, 1.0, "mockups", 80), bar(40, 0, "0 of 0 mockups"));
}

// A field is put in quotes only when it holds a comma, a double quote, a line feed or a carriage
// return, and quotes inside it are doubled. Semicolons, single quotes and spaces do not call for
// it. Bytes that are not valid UTF-8 pass through unchanged, because a file name may hold them and
// must still lead to its file.
TEST(CliManifest, RowsAndQuoting) {
    const std::pair<const char*, const char*> fields[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {"semi;colon 'single'", "semi;colon 'single'"},
        {"caf\xe9\xff", "caf\xe9\xff"},  // file names' bytes as they are
    };
    for (const auto& [text, written] : fields) EXPECT_EQ(csv_field(text), written) << text;

    // The values stand in the order file, room, artworks, width, height, bytes. The second mockup
    // has two artworks, and its folder and room names need quoting.
    const std::vector<WrittenMockup> mockups = {
        {"/art/a/mockups/x.jpg", "/rooms/one.png", {"/art/a/x.jpg"}, 400, 300, 1234},
        {"/art/a,b/m.jpg", "/rooms/\"two\".png", {"/art/a,b/y.jpg", "/art/a,b/z.jpg"}, 40, 30, 9},
    };
    // The mockup with the most artworks sets the number of artwork columns for the whole table.
    // Two are needed here, so the first row, with one artwork, gets an empty cell (",,") that
    // keeps its width, height and bytes under their headings. Lines end with a carriage return and
    // a line feed.
    EXPECT_EQ(manifest_csv(mockups),
              "file,room,artwork 1,artwork 2,width,height,bytes\r\n"
              "/art/a/mockups/x.jpg,/rooms/one.png,/art/a/x.jpg,,400,300,1234\r\n"
              "\"/art/a,b/m.jpg\",\"/rooms/\"\"two\"\".png\",\"/art/a,b/y.jpg\",\"/art/a,b/z.jpg\","
              "40,30,9\r\n");
    // Without mockups there are no artwork columns at all, but the heading line is still written.
    EXPECT_EQ(manifest_csv({}), "file,room,width,height,bytes\r\n");
}

// What one command leaves behind. The two streams are kept apart because several tests demand that
// a line appears on one of them and not on the other.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Gives each test its own painted, unprepared library and a settings folder that points at it,
// then runs whole command lines through run(). After every command run() compares the settings
// file with the text in settings, so a test that changes the file must update that member too,
// through write_settings or by reading the file again.
class CliCommands : public ::testing::Test {
protected:
    // With the library's folders in the settings, a command without --base, --images or --folder
    // works on this library.
    void SetUp() override { write_settings(library.config()); }

    void write_settings(const Json& config) {
        const std::string path = get_config_path(home.path());
        test::write_text(path, to_indented_json(config));
        // The text is read back from the disk, so that run() later compares two readings of the
        // same file and not a file with the Json it came from.
        settings = test::read_text(path);
    }

    // Runs one command in this process, with both streams caught in strings. Without a second
    // argument the default Terminal is used, under which the tests see plain lines instead of a
    // progress bar.
    Outcome run(const std::vector<std::string>& arguments, Terminal terminal = {}) {
        std::ostringstream out;
        std::ostringstream err;
        Console console(out, err, terminal);
        const int status = run_command_line(arguments, console, home.path());
        // The command line never writes the settings file.
        EXPECT_EQ(test::read_text(config_file_path(home.path())), settings);
        return {status, out.str(), err.str()};
    }

    // A base mockup whose sidecar lists no frame.
    void frameless(const std::string& path) {
        test::save_image(path, test::flat_image(40, 30, 90, 90, 90));
        // Swaps what follows the last dot for "json", so old.png gets old.json. The path has to
        // end in an extension; otherwise a dot in a folder's name would be taken.
        test::write_text(path.substr(0, path.rfind('.')) + ".json",
                         R"({"contours": [], "colors": [[90, 90, 90]]})");
    }

    test::PaintedLibrary library;
    // Lies outside the library, so the settings file and the manifests written here do not turn up
    // in library.files() and disturb the comparisons.
    test::TempDir home;
    std::string settings;
};

// Moves on by one character after each hit, so overlapping occurrences count separately: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Prepare lists without changing anything, and with --yes does what the window does.
TEST_F(CliCommands, PrepareListsThenYesPrepares) {
    // This picture has a sidecar, so it is not one of those to be prepared. It belongs to the
    // second list, of pictures to be moved apart.
    frameless(library.base + "/old.png");
    const auto before = library.files();

    const Outcome listed = run({"prepare"});
    EXPECT_EQ(listed.status, kExitDone);
    // The listing must not leave even a lock file, since files() would show one.
    EXPECT_EQ(library.files(), before);
    EXPECT_NE(listed.out.find("4 pictures without .json file, to be prepared:\n    " +
                              library.base + "/"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("    " + library.base + "/sub/cool.png\n"), std::string::npos);
    EXPECT_NE(listed.out.find("1 base mockup without frames, to be moved to \"frame_not_found\":\n"
                              "    " +
                              library.base + "/old.png\n"),
              std::string::npos);
    EXPECT_NE(listed.out.find("Nothing was changed"), std::string::npos);

    const Outcome prepared = run({"prepare", "--yes", "--json"});
    EXPECT_EQ(prepared.status, kExitDone) << prepared.err;
    const Json result = parse_json(prepared.out);
    EXPECT_EQ(result["prepared"].size(), 4u);
    // Four pictures get prepared, but plain.png has no frame and leaves the base mockups again, as
    // does old.png. That leaves warm.png, two.png and sub/cool.png.
    EXPECT_EQ(result["base_mockups"], 3);
    EXPECT_EQ(result["failures"], Json::array());
    std::vector<std::string> moved = result["moved_to_frame_not_found"];
    // Sorted because the order of the moves is not part of what is checked. old.png goes for its
    // empty sidecar, and plain.png because its preparation found no frame.
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved,
              (std::vector<std::string>{library.base + "/old.png", library.base + "/plain.png"}));
    // The outlines' coordinates are diagnostic lines, not shown by default.
    EXPECT_EQ(prepared.err.find("Contours found in"), std::string::npos) << prepared.err;
    EXPECT_EQ(count_of(prepared.err, "Picture "), 4u);

    // The same pictures, sidecars and quarantine as after a Yes in the window.
    test::PaintedLibrary window;
    // The second library has to start out exactly like the first, this extra picture included, or
    // the maps differ for a reason that has nothing to do with the command. The two temporary
    // folders have different names, which files() replaces with the same word.
    frameless(window.base + "/old.png");
    test::prepare_as_the_window(window.base, window.settings().preparation);
    EXPECT_EQ(library.files(), window.files());

    // With --verbose they are, on standard error beside the JSON object.
    cv::Mat room = test::flat_image(300, 200, 90, 120, 150);
    test::paint_marker(room, {40, 30, 100, 120});
    test::save_image(library.base + "/new.png", room);
    const Outcome verbose = run({"prepare", "--yes", "--json", "--verbose"});
    EXPECT_EQ(verbose.status, kExitDone) << verbose.err;
    // The earlier pictures have their sidecars by now, so the second preparation takes up the new
    // one alone.
    EXPECT_EQ(parse_json(verbose.out)["prepared"], Json::array({library.base + "/new.png"}));
    EXPECT_NE(verbose.err.find("Contours found in " + library.base + "/new.png"), std::string::npos)
        << verbose.err;
}

// Preparation keeps the originals: one picture or all of them go back byte for
// byte, those in frame_not_found too, and forgetting them frees their disk.
TEST_F(CliCommands, UndoAndForgetTheOriginals) {
    // Taken before any preparation, this is the state that undoing everything has to bring back.
    const auto painted = library.files();
    const Outcome prepared = run({"prepare", "--yes"});
    EXPECT_EQ(prepared.status, kExitDone) << prepared.err;
    EXPECT_NE(prepared.out.find("Originals kept in \".ostrelle-originals\": 4 pictures, "),
              std::string::npos)
        << prepared.out;

    const Outcome listed = run({"prepare", "--originals"});
    EXPECT_EQ(listed.status, kExitDone);
    EXPECT_NE(listed.out.find("Originals kept: 4 pictures, "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("    " + library.base + "/warm.png (prepared, "), std::string::npos)
        << listed.out;
    // The picture is listed under the place it came from, although it now lies in frame_not_found.
    // That is also the place it goes back to.
    EXPECT_NE(listed.out.find("    " + library.base + "/plain.png (in frame_not_found, "),
              std::string::npos)
        << listed.out;

    const Outcome one = run({"prepare", "--undo", library.base + "/warm.png"});
    EXPECT_EQ(one.status, kExitDone) << one.err;
    EXPECT_NE(one.out.find("Originals put back: 1\n    " + library.base + "/warm.png\n"),
              std::string::npos)
        << one.out;
    // Undoing takes the sidecar away with the prepared picture, so the picture counts as waiting
    // for preparation again.
    EXPECT_NE(one.out.find("1 picture without .json file, to be prepared."), std::string::npos);
    EXPECT_EQ(library.files().at("bases/warm.png"), painted.at("bases/warm.png"));
    EXPECT_FALSE(entry_exists(library.base + "/warm.json"));

    const Outcome all = run({"prepare", "--undo", "--all", "--json"});
    EXPECT_EQ(all.status, kExitDone) << all.err;
    // Four originals were kept and warm.png has already gone back, which leaves three.
    EXPECT_EQ(parse_json(all.out)["undone"].size(), 3u) << all.out;
    // Every picture as it was painted, and nothing else left but the folder's lock.
    auto after = library.files();
    // The lock's file stays after the work is done and was not there when the library was painted.
    // The comparison after this covers regular files only, so an empty folder left behind would go
    // unnoticed.
    after.erase("bases/.ostrelle.lock");
    EXPECT_EQ(after, painted);

    // The two refusals differ in their status. A picture outside the base folder is a wrong
    // argument and ends with kExitUnusable, while one inside it that has no kept original is a
    // picture that could not be done and ends with kExitFailed.
    const Outcome outside = run({"prepare", "--undo", library.art + "/red/a.png"});
    EXPECT_EQ(outside.status, kExitUnusable);
    EXPECT_NE(outside.err.find("is not in the base mockups folder"), std::string::npos);
    const Outcome nothing_kept = run({"prepare", "--undo", library.base + "/two.png"});
    EXPECT_EQ(nothing_kept.status, kExitFailed);
    EXPECT_NE(nothing_kept.out.find("These pictures could not be put back:\n    " + library.base +
                                    "/two.png: no original of "),
              std::string::npos)
        << nothing_kept.out;

    // Undoing has used up the kept originals, so the library is prepared once more to have four to
    // forget.
    ASSERT_EQ(run({"prepare", "--yes"}).status, kExitDone);
    std::uintmax_t kept_bytes = 0;
    for (const auto& [name, content] : library.files()) {
        // The sum equals the sizes on disk only while no kept file contains the library's own
        // path, because files() replaces that path in the contents with a word of another length.
        // Pictures do not contain it.
        if (name.find(".ostrelle-originals/") != std::string::npos) kept_bytes += content.size();
    }
    const Outcome forgotten = run({"prepare", "--forget-originals", "--json"});
    EXPECT_EQ(forgotten.status, kExitDone) << forgotten.err;
    EXPECT_EQ(parse_json(forgotten.out)["forgotten_files"], 4);
    EXPECT_EQ(parse_json(forgotten.out)["freed_bytes"], kept_bytes);
    EXPECT_FALSE(entry_exists(library.base + "/.ostrelle-originals"));
    // Forgetting when nothing is kept succeeds and reports zeros; it is not an error.
    const Outcome again = run({"prepare", "--forget-originals"});
    EXPECT_EQ(again.out, "Kept originals deleted: 0 files, 0 bytes freed\n");
}

// Two rooms whose names differ only in their extension are prepared apart and
// each takes its artworks in its own frame, never at the other's.
TEST_F(CliCommands, RoomsOfOneNameEachUseTheirOwnFrames) {
    cv::Mat room = test::flat_image(400, 300, 220, 180, 140);  // warm.png's wall
    // This frame covers columns 260 to 359 and the one in warm.png covers 100 to 249, so they
    // share no pixel. A mockup that used the other room's frame would therefore show up at both
    // points sampled below.
    test::paint_marker(room, {260, 60, 100, 150});
    test::save_image(library.base + "/warm.jpg", room);
    ASSERT_EQ(run({"prepare", "--yes"}).status, kExitDone);
    // When two pictures share a stem, one warm.json could serve only one of them. Each sidecar
    // then carries the picture's whole name, extension included.
    EXPECT_FALSE(entry_exists(library.base + "/warm.json"));
    EXPECT_TRUE(test::read_text(library.base + "/warm.png.json")
                    .starts_with(R"({"contours": [[100, 50, 150, 200]], )"));
    EXPECT_TRUE(entry_exists(library.base + "/warm.jpg.json"));

    // The largest values of both options let each artwork take as many rooms as possible, so that
    // both rooms come up in one run.
    const Outcome outcome = run({"run", "--json", "--limit", "100", "--ar", "2.0"});
    ASSERT_EQ(outcome.status, kExitDone) << outcome.err;
    // The points are the centres of the two frames: 100 + 150 / 2 = 175 and 50 + 200 / 2 = 150 for
    // the PNG, 260 + 50 = 310 and 60 + 75 = 135 for the JPEG.
    const cv::Point png_frame(175, 150);
    const cv::Point jpg_frame(310, 135);
    // OpenCV keeps blue first, so the wall painted as 220, 180, 140 reads as 140, 180, 220.
    const cv::Vec3b wall(140, 180, 220);
    const auto is_wall = [&](const cv::Mat& made, cv::Point at) {
        // The pixels are widened to double before subtracting, since differences of unsigned bytes
        // would be cut off at zero. A distance of up to 20 leaves room for what JPEG changes in a
        // flat colour.
        return cv::norm(cv::Vec3d(made.at<cv::Vec3b>(at)) - cv::Vec3d(wall)) < 20.0;
    };
    std::set<std::string> rooms;
    const Json result = parse_json(outcome.out);
    for (const Json& mockup : result["mockups"]) {
        const std::string room_path = mockup["room"];
        if (room_path != library.base + "/warm.png" && room_path != library.base + "/warm.jpg") {
            continue;
        }
        SCOPED_TRACE(room_path);
        rooms.insert(room_path);
        const bool png = room_path.ends_with(".png");
        const cv::Mat made = cv::imread(mockup["file"].get<std::string>());
        // The sample points are in the room's own pixels, so they hold only if the mockup keeps
        // the room's size.
        ASSERT_EQ(made.size(), cv::Size(400, 300));
        EXPECT_FALSE(is_wall(made, png ? png_frame : jpg_frame));
        EXPECT_TRUE(is_wall(made, png ? jpg_frame : png_frame));
    }
    // Without this count the loop would pass even if one of the rooms had never been used.
    EXPECT_EQ(rooms.size(), 2u) << outcome.out;
}

// run --folder writes into that folder alone, and leaves the base mockups alone.
TEST_F(CliCommands, RunFolderWritesThereAlone) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    frameless(library.base + "/old.png");  // a whole run would move it apart
    // Taken after old.png was added, so the picture counts as there before the run and has to stay
    // where it is.
    const auto before = library.files();

    const Outcome outcome = run({"run", "--folder", library.art + "/blue/"});
    EXPECT_EQ(outcome.status, kExitDone) << outcome.err;

    const auto after = library.files();
    std::size_t changed = 0;
    for (const auto& [name, content] : after) {
        const auto old = before.find(name);
        // Files that were there before with the same contents are passed over. What remains is new
        // or rewritten, and only that has to lie in the folder of the run.
        if (old != before.end() && old->second == content) continue;
        ++changed;
        // "art/blue/" is 9 characters long, so a slash found from position 9 on means a subfolder.
        // "art/blue/deep/d.png" has one at 13, so a change there would fail the test.
        EXPECT_TRUE(name.starts_with("art/blue/") && name.find('/', 9) == std::string::npos)
            << name;
    }
    // The loop above sees only what exists after the run; this one catches files that the run
    // removed.
    for (const auto& [name, content] : before) EXPECT_TRUE(after.contains(name)) << name;
    EXPECT_TRUE(after.contains("art/blue/mockup_output.jpg"));
    EXPECT_TRUE(after.contains("art/blue/images_on_mockups.json"));
    EXPECT_GE(changed, 3u);  // mockups, history, lock file
    EXPECT_EQ(count_of(outcome.err, "Folder finished (1 of 1 folders"), 1u);
    EXPECT_NE(outcome.out.find("Images pasted (total sum on all created mockups): "),
              std::string::npos);
}

// run --again remakes the mockups in the format given, the history as it
// was; --folder keeps it to one folder.
TEST_F(CliCommands, AgainRemakesInTheNewFormat) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    // The first run makes JPEG mockups and the histories that both later runs work from.
    ASSERT_EQ(run({"run"}).status, kExitDone);
    const auto before = library.files();
    ASSERT_TRUE(before.contains("art/red/mockup_output.jpg"));
    ASSERT_TRUE(before.contains("art/blue/mockup_output.jpg"));

    const Outcome blue =
        run({"run", "--again", "--format", "webp", "--folder", library.art + "/blue"});
    EXPECT_EQ(blue.status, kExitDone) << blue.err;
    auto after = library.files();
    EXPECT_FALSE(after.contains("art/blue/mockup_output.jpg"));
    // A WebP file is a RIFF container and begins with those four letters, so this checks the
    // contents and not just the new extension.
    EXPECT_EQ(after.at("art/blue/mockup_output.webp").substr(0, 4), "RIFF");
    EXPECT_EQ(after.at("art/blue/images_on_mockups.json"),
              before.at("art/blue/images_on_mockups.json"));
    // The first --again was limited to the blue folder, so the mockup in the red one must be the
    // same to the byte.
    EXPECT_EQ(after.at("art/red/mockup_output.jpg"), before.at("art/red/mockup_output.jpg"));

    const Outcome all = run({"run", "--again", "--format", "webp", "--json"});
    EXPECT_EQ(all.status, kExitDone) << all.err;
    after = library.files();
    std::size_t jpegs = 0;
    for (const auto& [name, content] : after) {
        // Adds one for each JPEG mockup. The artworks that are JPEGs themselves, such as f.jpg, do
        // not have "mockup_output" in their names and are not counted.
        jpegs += name.find("mockup_output") != std::string::npos && name.ends_with(".jpg");
    }
    EXPECT_EQ(jpegs, 0u);
    EXPECT_EQ(after.at("art/red/images_on_mockups.json"),
              before.at("art/red/images_on_mockups.json"));
    const Json result = parse_json(all.out);
    // The red and the blue folder had at least one mockup each before this run, and blue's is
    // remade although it is WebP already.
    EXPECT_GE(result["mockups_created"].get<long long>(), 2);
}

// Unusable arguments, folders and settings change nothing, and end with 2.
TEST_F(CliCommands, UnusableInputEndsWithTwo) {
    // Two libraries are needed: this one is prepared, so its cases get past the rooms to the
    // mistake they are about, while the fixture's stays unprepared for the case that asks for
    // preparation.
    test::PaintedLibrary ready;
    test::prepare_as_the_window(ready.base, ready.settings().preparation);
    test::TempDir empty;
    const struct {
        std::vector<std::string> arguments;
        std::string says;
        int status;
    } cases[] = {
        {{"run", "--limit", "0"}, "ostrelle: --limit takes", kExitUnusable},
        {{"run", "--bogus"}, "ostrelle: unknown option --bogus", kExitUnusable},
        {{"run", "--name", ""}, "ostrelle: --name takes a pattern", kExitUnusable},
        {{"run", "--base", library.dir.path() + "/missing"},
         "/missing is not a folder",
         kExitUnusable},
        {{"run", "--images", library.base + "/sub"}, "overlap", kExitUnusable},
        {{"prepare", "--base", library.art + "/red"}, "overlap", kExitUnusable},
        {{"run"},
         "no prepared base mockups in " + library.base +
             "; 4 pictures there need \"ostrelle "
             "prepare --yes\" first",
         kExitUnusable},
        {{"run", "--base", ready.base, "--images", empty.path()},
         "no images in " + empty.path(),
         kExitUnusable},
        // Nothing to do is not a failure for one folder job: a scheduler may
        // hand out every folder of a tree.
        {{"run", "--base", ready.base, "--folder", empty.path()}, "nothing to do", kExitDone},
    };
    const auto before = library.files();
    const auto ready_before = ready.files();
    for (const auto& c : cases) {
        const Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << c.says;
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
        EXPECT_EQ(library.files(), before) << c.says;
        // Both libraries are compared after each case, whichever one the case names, and neither
        // may have gained so much as a lock file.
        EXPECT_EQ(ready.files(), ready_before) << c.says;
        // The folder job with nothing to do ends with kExitDone, so the checks on error output
        // after this do not apply to it.
        if (c.status != kExitUnusable) continue;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(count_of(outcome.err, "\n"), 1u) << outcome.err;

        // A script that asked for JSON gets an object with the same reason.
        std::vector<std::string> with_json = c.arguments;
        with_json.push_back("--json");
        const Outcome json = run(with_json);
        EXPECT_EQ(json.status, kExitUnusable);
        EXPECT_EQ(json.err, outcome.err);
        // Rebuilds the reason from the error line. The program's name goes from the front, and so
        // does the hint about --help where there is one. Mistakes in folders carry no hint: find
        // then gives npos, substr keeps the whole text, and the newline still has to come off.
        std::string reason = outcome.err.substr(std::string("ostrelle: ").size());
        reason = reason.substr(0, reason.find(" (see ostrelle --help)\n"));
        if (reason.ends_with('\n')) reason.pop_back();
        // The whole output is compared, so the object's keys, their order and the single newline
        // at the end are all fixed here. In each of these cases the first argument is the command.
        EXPECT_EQ(json.out, to_compact_json(Json{{"command", c.arguments.front()},
                                                 {"error", reason},
                                                 {"exit_status", kExitUnusable}}) +
                                "\n");
    }
    // Without a command there is no object to give.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--json"}, {"make", "--json"}, {"--base", "run", "--json"}}) {
        // In the third list "run" is the value of --base and not a command, so that line has none
        // either.
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.status, kExitUnusable);
        EXPECT_EQ(outcome.out, "") << arguments.front();
    }

    // The text breaks off in the middle of a value and cannot be parsed. The settings member is
    // read again after it, so run() now checks that the broken file, too, is left as it is.
    test::write_text(config_file_path(home.path()), "{\"base_mockups_path\": ");
    settings = test::read_text(config_file_path(home.path()));
    const Outcome outcome = run({"prepare", "--yes", "--json"});
    EXPECT_EQ(outcome.status, kExitUnusable);
    EXPECT_NE(outcome.err.find("ostrelle: The settings file " + config_file_path(home.path()) +
                               " cannot be used"),
              std::string::npos)
        << outcome.err;
    // "ostrelle: " is 10 characters long. Taking 11 off the length also drops the newline, so the
    // JSON error is the same sentence without prefix or line end.
    EXPECT_EQ(parse_json(outcome.out)["error"], outcome.err.substr(10, outcome.err.size() - 11));
    EXPECT_EQ(library.files(), before);
}

// The window's ranges hold on the command line: a run takes either end of
// each, and a step beyond one ends with 2, the range named and nothing changed.
TEST_F(CliCommands, LimitsHoldTheWindowsRanges) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    const std::string limit_range = "--limit takes a whole number from 1 to 100";
    const std::string ar_range = "--ar takes a number from 1.2 to 2.0";
    // The cases share one library and run in this order. The one with --max-bytes 1 relies on it:
    // a PNG cannot be that small, and a mockup over the limit would end the run with kExitFailed,
    // so kExitDone holds only because the accepted runs before it have left no mockup to make.
    const struct {
        std::vector<std::string> option;
        int status;
        std::string says;
    } cases[] = {
        {{"--limit", "1"}, kExitDone, ""},
        {{"--limit", "100"}, kExitDone, ""},
        {{"--limit", "0"}, kExitUnusable, limit_range + ", not \"0\""},
        {{"--limit", "101"}, kExitUnusable, limit_range + ", not \"101\""},
        {{"--ar", "1.2"}, kExitDone, ""},
        {{"--ar", "2.0"}, kExitDone, ""},
        {{"--ar", "1.19"}, kExitUnusable, ar_range + ", not \"1.19\""},
        {{"--ar=2.01"}, kExitUnusable, ar_range + ", not \"2.01\""},
        {{"--long-edge", "64", "--format", "png", "--quality", "100", "--max-bytes", "1"},
         kExitDone,
         ""},
        {{"--long-edge", "63"},
         kExitUnusable,
         "--long-edge takes a whole number of pixels, 0 or 64 to 20000, not \"63\""},
        {{"--format", "gif"}, kExitUnusable, "--format takes jpeg, webp, avif or png, not \"gif\""},
        {{"--quality", "101"},
         kExitUnusable,
         "--quality takes a whole number from 1 to 100, not \"101\""},
        {{"--max-bytes", "-1"},
         kExitUnusable,
         "--max-bytes takes a whole number of bytes from 0 (no limit) up, not \"-1\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"run", "--quiet", "--folder", library.art + "/red"};
        arguments.insert(arguments.end(), c.option.begin(), c.option.end());
        // Taken anew for each case, because the accepted ones before it may have written mockups
        // and history.
        const auto before = library.files();
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.status, c.status) << c.option.front() << " " << outcome.err;
        if (c.status == kExitDone) continue;
        // The error is compared as a whole line, unlike in the parser's own test, so nothing else
        // may be printed beside it.
        EXPECT_EQ(outcome.err, "ostrelle: " + c.says + " (see ostrelle --help)\n");
        EXPECT_EQ(library.files(), before) << c.says;
    }
}

// A folder held by another program is that folder failing, and the rest is done.
TEST_F(CliCommands, HeldFolderFailsTheRestIsDone) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    const std::string held = library.art + "/red";
    // The lock is taken in this same process, so the test depends on a second attempt being
    // refused here just as it would be between two programs. It is held until the test ends.
    const auto other = FolderLock::try_take(held);
    ASSERT_TRUE(other);

    const Outcome outcome = run({"run", "--json"});
    EXPECT_EQ(outcome.status, kExitFailed);
    const std::string locked = "Another Ostrelle is working on the folder " + held + ".";
    const Json result = parse_json(outcome.out);
    // The comparison with a one-element array also shows that the blue folders did not fail.
    EXPECT_EQ(result["failures"], Json::array({Json{{"folder", held}, {"reason", locked}}}));
    EXPECT_EQ(result["exit_status"], kExitFailed);
    // The run goes on after the failed folder, and the mockups of the other folders are made and
    // reported along with the failure.
    EXPECT_GT(result["mockups_created"].get<int>(), 0);
    for (const Json& path : result["written"]) {
        EXPECT_TRUE(fs::exists(path.get<std::string>())) << path;
        // The slash after the folder's name keeps a folder whose name merely begins the same from
        // matching.
        EXPECT_EQ(path.get<std::string>().find(held + "/"), std::string::npos) << path;
    }
    EXPECT_NE(outcome.err.find("ostrelle: 1 folder failed (" + locked + ")"), std::string::npos)
        << outcome.err;
    EXPECT_FALSE(fs::exists(held + "/images_on_mockups.json"));

    // Preparation in a folder another program holds starts nothing either.
    const auto base_held = FolderLock::try_take(library.base);
    // Without a new picture there would be nothing to prepare, and the missing sidecar checked
    // below would prove nothing.
    test::save_image(library.base + "/new.png", test::flat_image(40, 30, 9, 9, 9));
    const Outcome prepare = run({"prepare", "--yes"});
    EXPECT_EQ(prepare.status, kExitFailed);
    EXPECT_NE(prepare.err.find("Another Ostrelle is working on the folder " + library.base),
              std::string::npos);
    EXPECT_FALSE(fs::exists(library.base + "/new.json"));
}

// Pictures and mockups that cannot be made end with 1, and the rest is done.
TEST_F(CliCommands, UnmadeMockupsEndWithOne) {
    test::write_text(library.base + "/broken.png", "not a picture");
    // One unreadable picture makes the whole command end with kExitFailed, but the four good ones
    // are still prepared, as the count below shows.
    const Outcome prepared = run({"prepare", "--yes"});
    EXPECT_EQ(prepared.status, kExitFailed);
    EXPECT_NE(prepared.out.find("These pictures could not be prepared:\n    " + library.base +
                                "/broken.png: the file is not a JPEG, PNG, WebP, HEIC or AVIF "
                                "picture\n"),
              std::string::npos)
        << prepared.out;
    EXPECT_NE(prepared.out.find("Pictures prepared: 4\n"), std::string::npos);
    EXPECT_NE(prepared.err.find("ostrelle: 1 picture could not be prepared"), std::string::npos);

    // Every write refused: each folder's mockups are counted out with the reason.
    RunOptions refuse;
    // The hook is called before a file is written, and throwing from it makes that write fail. The
    // folders' permissions stay as they are; changing those would not stop a superuser's writes.
    refuse.before_write = [](const std::string& path) {
        throw WriteError("cannot write " + path,
                         std::make_error_code(std::errc::permission_denied));
    };
    std::ostringstream out;
    std::ostringstream err;
    Console console(out, err);
    CommandLine line;
    line.command = Command::run;
    // run() has no way to hand over RunOptions, so the command is called directly, with a
    // CommandLine filled in by hand and the settings taken from the library instead of the file.
    EXPECT_EQ(run_command(line, library.settings(), console, refuse), kExitFailed);
    // The wording of a system error depends on the platform, so the expected text is asked from
    // the same error code the hook throws.
    const std::string reason = std::make_error_code(std::errc::permission_denied).message();
    EXPECT_NE(out.str().find("Mockups created: 0\n"), std::string::npos);
    EXPECT_NE(out.str().find("    " + library.art + "/red: "), std::string::npos);
    EXPECT_NE(out.str().find("(" + reason + ")\nThe next run will try them again."),
              std::string::npos)
        << out.str();
    EXPECT_NE(err.str().find(" mockups could not be written"), std::string::npos);
}

// The output settings hold for a run, and the command line's options win.
TEST_F(CliCommands, OutputOptionsOverrideTheSettings) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    // This local hides the fixture's member of the same name, which holds the settings file's
    // text. Nothing here goes through that file.
    Settings settings = library.settings();
    settings.output = {OutputFormat::webp, 80, 0, 0};
    // The first case gives no option, so the WebP of the settings has to hold. The second
    // overrides both the format and the long edge.
    const struct {
        std::vector<std::string> options;
        const char* extension;
        int long_edge;  // 0: the room's
    } cases[] = {
        {{}, ".webp", 0},
        {{"--format", "png", "--long-edge", "64"}, ".png", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        // One mockup per artwork, so that the second run has rooms left.
        std::vector<std::string> arguments = {"run", "--json",   "--limit",
                                              "1",   "--folder", library.art + "/red"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        std::ostringstream out;
        std::ostringstream err;
        Console console(out, err);
        ASSERT_EQ(run_command(parse_command_line(arguments), settings, console), kExitDone)
            << err.str();
        const Json written = parse_json(out.str())["written"];
        // With no mockup written the loop below would check nothing and pass.
        ASSERT_FALSE(written.empty());
        for (const Json& path : written) {
            EXPECT_TRUE(path.get<std::string>().ends_with(c.extension)) << path;
            const cv::Mat mockup = read_image(path.get<std::string>());
            // The rooms are 400 by 300, so a mockup that was not scaled down is well above 64 on
            // its longer side. That is enough to tell the two cases apart.
            if (c.long_edge)
                EXPECT_EQ(std::max(mockup.cols, mockup.rows), c.long_edge) << path;
            else
                EXPECT_GT(std::max(mockup.cols, mockup.rows), 64) << path;
        }
    }
}

// Named mockups go into each artwork folder's "mockups", are listed with
// their rooms and artworks in the JSON object and the manifest, and are no
// artworks of the next run.
TEST_F(CliCommands, NamedMockupsAreListedAndNeverArtworks) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    // A manifest that cannot be written fails the run; the mockups stand.
    const Outcome unwritten = run({"run", "--folder", library.art + "/red", "--limit", "1",
                                   "--manifest", home.path() + "/missing/made.csv"});
    // The folder for the manifest does not exist and is not created. The run ends with kExitFailed
    // for that alone, although its mockups are written and stay.
    EXPECT_EQ(unwritten.status, kExitFailed);
    EXPECT_NE(unwritten.err.find("ostrelle: cannot write the manifest " + home.path() +
                                 "/missing/made.csv: "),
              std::string::npos)
        << unwritten.err;
    EXPECT_TRUE(fs::exists(library.art + "/red/mockup_output.jpg"));

    const std::string manifest = home.path() + "/made.csv";
    // One mockup per artwork and run, so that the second run has rooms left.
    const std::vector<std::string> arguments = {
        "run", "--json", "--limit", "1", "--name", "{artwork}_{room}", "--manifest", manifest};
    const Outcome first = run(arguments);
    ASSERT_EQ(first.status, kExitDone) << first.err;
    const Json result = parse_json(first.out);
    const Json& mockups = result["mockups"];
    // The loop below reads both lists by one index, so they have to be of equal length.
    ASSERT_EQ(mockups.size(), result["written"].size());
    // There are three artwork folders, red, blue and blue/deep, and each should give at least one
    // mockup.
    ASSERT_GE(mockups.size(), 3u);

    std::vector<std::vector<std::string>> rows;
    std::size_t most_frames = 0;
    for (std::size_t i = 0; i < mockups.size(); ++i) {
        const Json& mockup = mockups[i];
        const std::string file = mockup["file"];
        const std::string room = mockup["room"];
        const std::vector<std::string> artworks = mockup["artworks"];
        SCOPED_TRACE(file);
        EXPECT_EQ(result["written"][i], file);
        ASSERT_FALSE(artworks.empty());
        most_frames = std::max(most_frames, artworks.size());
        // <artwork folder>/mockups/<artwork>_<room>.jpg, numbered when taken
        const auto stem = [](const std::string& path) {
            const std::string name = file_name_part(path);
            return name.substr(0, name.rfind('.'));
        };
        // The first artwork decides both the folder and the name: red/a.png in warm.png gives
        // red/mockups/a_warm.jpg. If that name is taken, something is added after another
        // underscore, which the check below allows for.
        const std::string expected =
            folder_part(artworks[0]) + "/mockups/" + stem(artworks[0]) + "_" + stem(room);
        EXPECT_TRUE(file == expected + ".jpg" || file.starts_with(expected + "_")) << expected;
        EXPECT_TRUE(room.starts_with(library.base + "/")) << room;
        const cv::Mat picture = read_image(file);
        EXPECT_EQ(mockup["width"], picture.cols);
        EXPECT_EQ(mockup["height"], picture.rows);
        // The size reported has to be that of the finished file on the disk.
        EXPECT_EQ(mockup["bytes"], fs::file_size(file));
        // Builds the row in the manifest's order of columns from the JSON object and the picture
        // itself, so the two listings are checked against each other.
        std::vector<std::string> row = {file, room};
        row.insert(row.end(), artworks.begin(), artworks.end());
        row.push_back(std::to_string(picture.cols));
        row.push_back(std::to_string(picture.rows));
        row.push_back(std::to_string(fs::file_size(file)));
        rows.push_back(row);
    }
    // The two-frame room took a companion.
    ASSERT_EQ(most_frames, 2u);
    std::string csv = "file,room,artwork 1,artwork 2,width,height,bytes\r\n";
    for (std::vector<std::string>& row : rows) {
        // A one-frame mockup leaves the second artwork's cell empty.
        if (row.size() == 6) row.insert(row.begin() + 3, "");
        // The cells are joined without quoting, so the comparison holds only while the paths
        // contain no comma, quote or line break.
        for (std::size_t i = 0; i < row.size(); ++i) csv += (i ? "," : "") + row[i];
        csv += "\r\n";
    }
    EXPECT_EQ(test::read_text(manifest), csv);

    // The same command runs again now that the mockups folders are full of pictures. Anything
    // taken from them as an artwork would appear in this run's list.
    const Outcome second = run(arguments);
    ASSERT_EQ(second.status, kExitDone) << second.err;
    const Json again = parse_json(second.out)["mockups"];
    EXPECT_FALSE(again.empty());
    for (const Json& mockup : again) {
        for (const Json& artwork : mockup["artworks"]) {
            EXPECT_EQ(artwork.get<std::string>().find("/mockups/"), std::string::npos) << artwork;
        }
    }
    for (const auto& [name, content] : library.files()) {
        // A mockups folder treated as an artwork folder would get a mockups folder of its own or a
        // history file. Neither may exist, and the histories of the real folders may not mention a
        // named mockup.
        EXPECT_EQ(name.find("mockups/mockups"), std::string::npos) << name;
        EXPECT_FALSE(name.find("/mockups/") != std::string::npos &&
                     name.ends_with("images_on_mockups.json"))
            << name;
        if (name.ends_with("images_on_mockups.json")) {
            EXPECT_EQ(content.find("/mockups/"), std::string::npos) << name;
        }
    }
}

// Named mockups go into a real "mockups" folder alone: a link or a file in
// its place fails that folder, saying what to do, and nothing is written
// through it. A folder job on a mockups folder runs nothing.
TEST_F(CliCommands, NamedMockupsFolderMustBeAFolder) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    test::TempDir outside;
    // The link leads to a folder outside the library, so a write that followed it would leave its
    // trace there. The blue folder gets the other obstacle, a plain file.
    fs::create_directory_symlink(outside.path(), library.art + "/red/mockups");
    test::write_text(library.art + "/blue/mockups", "the user's");

    const Outcome blocked = run({"run", "--json", "--name", "{artwork}_{room}"});
    EXPECT_EQ(blocked.status, kExitFailed) << blocked.err;
    const std::string red = library.art + "/red";
    const std::string blue = library.art + "/blue";
    // Gathered by folder because the order of the failures does not matter. The comparison still
    // shows that no third folder failed.
    std::map<std::string, std::string> reasons;
    const Json result = parse_json(blocked.out);
    for (const Json& failure : result["failures"]) {
        reasons[failure["folder"]] = failure["reason"];
    }
    EXPECT_EQ(reasons,
              (std::map<std::string, std::string>{
                  {blue, "Cannot plan the mockups of folder " + blue + ": " + blue +
                             "/mockups is a file, not a folder; move it away so named mockups "
                             "can be written there"},
                  {red, "Cannot plan the mockups of folder " + red + ": " + red +
                            "/mockups is a symbolic link, and named mockups are written only "
                            "into the artwork folder itself; replace the link with a folder of "
                            "that name (or move it away)"}}))
        << blocked.out;
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(test::read_text(blue + "/mockups"), "the user's");
    EXPECT_TRUE(fs::exists(library.art + "/blue/deep/mockups"));  // the rest is done

    // run --folder on a mockups folder, or inside one, runs nothing.
    fs::remove(red + "/mockups");
    fs::create_directories(red + "/mockups/old");
    const auto before = library.files();
    for (const std::string& folder : {red + "/mockups", red + "/mockups/old"}) {
        SCOPED_TRACE(folder);
        const Outcome nothing = run({"run", "--folder", folder, "--name", "{artwork}_{room}"});
        EXPECT_EQ(nothing.status, kExitDone) << nothing.err;
        // Named directly, the mockups folder is itself the subject of the sentence. For a folder
        // inside it, the message adds where that one lies: "... lies in .../mockups, which is
        // where named mockups are written".
        const std::string within =
            folder == red + "/mockups" ? "" : " lies in " + red + "/mockups, which";
        EXPECT_NE(nothing.err.find("ostrelle: " + folder + within +
                                   " is where named mockups are written, not a folder of "
                                   "artworks; nothing to do\n"),
                  std::string::npos)
            << nothing.err;
        // Not even a lock file may be left in a folder where nothing was run.
        EXPECT_EQ(library.files(), before);
    }
}

// Warnings show by default, diagnostic lines with --verbose, and neither with --quiet.
TEST_F(CliCommands, WarningsVerboseAndQuiet) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    const std::string broken = library.art + "/red/broken.png";
    test::write_text(broken, "not a picture");
    const std::string warning = "Cannot read the colors of " + broken;
    const std::string diagnostic = "Processing image " + library.art + "/red/a.png";
    // All six cases run on the same folder, each on what the one before left. The unreadable
    // picture has to be reported anew by every run that shows warnings, and a.png has to be
    // processed each time.
    const struct {
        std::vector<std::string> options;
        bool warning;
        bool diagnostic;
    } cases[] = {
        {{}, true, false},
        {{"--verbose"}, true, true},
        {{"--quiet"}, false, false},
        {{"--json"}, true, false},
        {{"--json", "--verbose"}, true, true},
        {{"--json", "--quiet"}, false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"run", "--folder", library.art + "/red", "--limit",
                                              "1"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Outcome outcome = run(arguments);
        // Only a label, so that a failed count tells which options it belongs to.
        std::string named;
        for (const std::string& option : c.options) named += option + " ";
        EXPECT_EQ(outcome.status, kExitDone) << outcome.err;
        const bool json = std::ranges::count(c.options, "--json") > 0;
        // Beside a JSON object the lines go to standard error.
        const std::string& lines = json ? outcome.err : outcome.out;
        // Exact counts, so a line that is printed twice fails as well as one that is missing.
        EXPECT_EQ(count_of(lines, warning), c.warning ? 1u : 0u) << named << lines;
        EXPECT_EQ(count_of(lines, diagnostic), c.diagnostic ? 1u : 0u) << named << lines;
        if (json) {
            // The whole of standard output has to parse as one object, which it would not if a
            // warning had slipped in before it.
            EXPECT_EQ(parse_json(outcome.out)["command"], "run");
        }
    }
}

// A folder for which nothing could be planned is named, with what to change.
TEST_F(CliCommands, NothingPlannedSaysWhatToChange) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    const Outcome all = run({"run", "--limit", "100", "--json"});
    EXPECT_EQ(all.status, kExitDone) << all.err;
    // A folder that got mockups in this very run is not listed, even though its rooms are used up
    // afterwards.
    EXPECT_EQ(parse_json(all.out)["folders_without_mockups"], Json::array());

    // Every room that fits each artwork has been used by now.
    const std::vector<std::string> folders = {library.art + "/blue", library.art + "/blue/deep",
                                              library.art + "/red"};
    // The limit is already at its highest, so what stops the folders is the lack of unused rooms.
    // A run that makes nothing still ends with kExitDone.
    const Outcome text = run({"run", "--limit", "100"});
    EXPECT_EQ(text.status, kExitDone) << text.err;
    for (const std::string& folder : folders) {
        EXPECT_NE(text.out.find("\n" + folder +
                                ": every room that fits has been used: raise the limit, widen the "
                                "aspect difference or add base mockups\n"),
                  std::string::npos)
            << text.out;
    }
    const Json json = parse_json(run({"run", "--json"}).out);
    std::vector<std::string> listed = json["folders_without_mockups"];
    // The expected list is written in sorted order, blue before blue/deep before red, so the
    // result is sorted to match.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, folders);
    std::vector<std::string> keys;
    // Collects the keys in the order of the output. The last five are fixed below, so a new key at
    // the end of the object, or a change in their order, fails here.
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(
        std::vector<std::string>(keys.end() - 5, keys.end()),
        (std::vector<std::string>{"moved_to_frame_not_found", "folders_without_mockups",
                                  "artworks_without_room", "mockups_over_limit", "exit_status"}));
}

// An artwork no frame fits is named, and mockups over the size limit end with 1.
TEST_F(CliCommands, NoRoomAndOverLimitAreSaid) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    // A panorama: no frame of the library is near its shape.
    const std::string panorama = library.art + "/red/pano.png";
    // At 150 by 40 the picture is 3.75 times as wide as it is high, while the widest frames reach
    // 1.4.
    test::save_image(panorama, test::flat_image(150, 40, 200, 60, 40));
    // A folder of nothing but a tall strip: its artwork is named, not the
    // folder as one whose rooms are used up.
    const std::string strip = library.art + "/strips/tall.png";
    // At 30 by 160 the ratio is about 0.19, a quarter of the 0.75 of the upright frames.
    test::save_image(strip, test::flat_image(30, 160, 20, 60, 200));

    const Outcome json = run({"run", "--json", "--limit", "1"});
    EXPECT_EQ(json.status, kExitDone) << json.err;
    const Json result = parse_json(json.out);
    std::vector<std::string> without_room = result["artworks_without_room"];
    std::sort(without_room.begin(), without_room.end());
    EXPECT_EQ(without_room, (std::vector<std::string>{panorama, strip}));
    // The strips folder made no mockup, but its only artwork is already named as fitting no room,
    // so the folder is not listed here as well.
    EXPECT_EQ(result["folders_without_mockups"], Json::array());
    EXPECT_EQ(result["mockups_over_limit"], 0);
    for (const Json& mockup : result["mockups"]) {
        for (const Json& artwork : mockup["artworks"]) EXPECT_NE(artwork, panorama);
    }

    // A PNG cannot be made smaller: every mockup stays over 100 bytes.
    const Outcome text = run({"run", "--limit", "2", "--format", "png", "--max-bytes", "100"});
    // The mockups are written even though they are too large; the status alone tells a script that
    // the limit was not kept.
    EXPECT_EQ(text.status, kExitFailed) << text.err;
    EXPECT_NE(text.out.find(" (no frame is near enough to its shape: widen the aspect "
                            "difference or add base mockups)\n"),
              std::string::npos)
        << text.out;
    // The two artworks come from different folders, and either order of naming them is accepted.
    EXPECT_TRUE(text.out.find("\nNo room fits these artworks: " + panorama + " and " + strip) !=
                    std::string::npos ||
                text.out.find("\nNo room fits these artworks: " + strip + " and " + panorama) !=
                    std::string::npos)
        << text.out;
    // A match points into the string that was searched, so text has to live as long as created and
    // said are used.
    std::smatch created;
    ASSERT_TRUE(std::regex_search(text.out, created, std::regex("\nMockups created: (\\d+)\n")));
    // With no mockup made, the counts compared below would say nothing about the limit.
    ASSERT_NE(created[1], "0");
    const std::regex over(
        "\n(\\d+) mockups are over the limit of 100 bytes \\(the largest \\d+ "
        "(bytes|KB)\\): lower the quality or the long edge\n");
    std::smatch said;
    ASSERT_TRUE(std::regex_search(text.out, said, over)) << text.out;
    // Every mockup made must be over the limit, so both counts are the same number. The pattern
    // asks for the plural, so it needs more than one.
    EXPECT_EQ(said[1], created[1]);
    EXPECT_NE(text.err.find("ostrelle: " + std::string(said[1]) + " mockups over the size limit\n"),
              std::string::npos)
        << text.err;
}

// --quiet leaves the summary, and a terminal gets a bar.
TEST_F(CliCommands, QuietLeavesTheSummary) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    const Outcome quiet = run({"run", "--quiet", "--limit", "1"});
    EXPECT_EQ(quiet.status, kExitDone);
    EXPECT_TRUE(quiet.out.starts_with("All images have been processed.\nMockups created: "))
        << quiet.out;
    // The summary is three lines long and nothing else is on standard output.
    EXPECT_EQ(count_of(quiet.out, "\n"), 3u) << quiet.out;
    // One line for each of red, blue and blue/deep. These go to standard error even with --quiet,
    // when no terminal is there to show a bar.
    EXPECT_EQ(count_of(quiet.err, "Folder finished ("), 3u) << quiet.err;

    // With a terminal 100 columns wide the bar takes the place of the lines per folder, and
    // --quiet does not switch it off.
    const Outcome bar = run({"run", "--quiet"}, Terminal{true, true, 100});
    EXPECT_EQ(bar.status, kExitDone);
    EXPECT_EQ(count_of(bar.err, "Folder finished"), 0u);
    // The carriage return puts the cursor back to the start of the line, so each bar is drawn over
    // the one before.
    EXPECT_NE(bar.err.find("\r["), std::string::npos) << bar.err;
    // The escape sequence clears the rest of the line, which a longer text before may have filled.
    // The newline comes only at the end, so what is printed next starts below the finished bar.
    EXPECT_TRUE(bar.err.ends_with(" mockups\033[K\n")) << bar.err;
}

}  // namespace
}  // namespace ostrelle
