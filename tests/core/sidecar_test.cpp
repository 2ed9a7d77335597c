/*
 * Checks which JSON sidecar belongs to a picture and what is made of its content. The name rules
 * are tried first on bare paths; later tests fill a TempDir, because the choice also depends on
 * the pictures and sidecars lying in the same folder. read_sidecar locates the file, then reports
 * a state, with frames and colours when it is usable or a reason when it is not. The last tests
 * take the converters between JSON and frames or palettes by themselves, where a wrong shape gives
 * an empty optional.
 */
#include "core/library/sidecar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace ostrelle {
namespace {

// The extension is empty when none is recognised. The sidecar's name is then the whole file name
// with .json added.
struct PathCase {
    std::string path;
    std::optional<std::string> extension;
    std::string sidecar;
};

// The test creates none of these files, so the results are those for a picture without neighbours.
// A recognised extension at the very end gives way to .json: a.jpg.png loses .png and becomes
// a.jpg.json.
TEST(Sidecar, ExtensionAndPathOfEveryName) {
    const PathCase cases[] = {
        {"/art/bases/bedroom.jpg", ".jpg", "/art/bases/bedroom.json"},
        {"/art/bases/bedroom.jpeg", ".jpeg", "/art/bases/bedroom.json"},
        {"/art/bases/loft.corner.webp", ".webp", "/art/bases/loft.corner.json"},
        {"room.png", ".png", "room.json"},
        {"/art/phone.heic", ".heic", "/art/phone.json"},
        {"/art/phone.heif", ".heif", "/art/phone.json"},
        {"/art/phone.avif", ".avif", "/art/phone.json"},
        // Case-sensitive: no extension is found, so the whole name is kept.
        {"Bedroom.JPG", std::nullopt, "Bedroom.JPG.json"},
        // Only the very end changes, never a folder or an earlier part of the name.
        {"/art/shots.jpg/hall.jpg", ".jpg", "/art/shots.jpg/hall.json"},
        {"a.jpg.jpg", ".jpg", "a.jpg.json"},
        {"a.jpg.png", ".png", "a.jpg.json"},
        {"/art/a.tar.png", ".png", "/art/a.tar.json"},
        {"/art/.jpg", ".jpg", "/art/.json"},
        // Found by the test although the scanner never accepts them.
        {"/art/anim.gif", ".gif", "/art/anim.json"},
        {"/art/old.bmp", ".bmp", "/art/old.json"},
        {"notes.txt", std::nullopt, "notes.txt.json"},
        {"jpg", std::nullopt, "jpg.json"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get_extension(c.path), c.extension);
        EXPECT_EQ(sidecar_path(c.path), c.sidecar);
    }
}

// A usable file must have an empty reason, so "" is compared like any other text. Only the cases
// that are not JSON leave the reason unchecked.
struct ReadCase {
    const char* text;
    SidecarState state;
    const char* reason;  // nullptr: not checked
};

TEST(Sidecar, ReaderSortsEveryKindOfContent) {
    // Empty lists are usable: a picture may have no frames and no colours. A file is incomplete
    // when a key is absent, and malformed when the key is there but its value has the wrong shape.
    const ReadCase cases[] = {
        {R"({"contours": [], "colors": []})", SidecarState::usable, ""},
        {"", SidecarState::not_json, nullptr},
        {R"({"contours": [)", SidecarState::not_json, nullptr},
        {"[1, 2]", SidecarState::not_object, "not a JSON object"},
        {R"({"contours": []})", SidecarState::incomplete, R"(no "colors" key)"},
        {R"({"colors": []})", SidecarState::incomplete, R"(no "contours" key)"},
        {R"({"contours": [[1, 2, 3]], "colors": []})", SidecarState::malformed,
         R"("contours" is not a list of [x, y, w, h] rectangles)"},
        {R"({"contours": [], "colors": "pink"})", SidecarState::malformed,
         R"("colors" is not a list of [r, g, b] colours)"},
    };
    test::TempDir dir;
    // The picture itself is never written. The reader works from its path and needs only the
    // sidecar beside it.
    const std::string image = dir.file("room.jpg");
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_text(dir.file("room.json"), c.text);
        const SidecarData data = read_sidecar(image);
        EXPECT_EQ(data.state, c.state);
        EXPECT_EQ(data.path, dir.file("room.json"));
        // A string must not be compared with a null pointer, so this test comes first.
        if (c.reason) {
            EXPECT_EQ(data.reason, c.reason);
        }
    }
}

// A usable sidecar keeps the whole object.
TEST(Sidecar, KeepsWholeObject) {
    test::TempDir dir;
    // The keys stand in another order than the writers' test uses, with an unknown "note" between
    // them. The object must give the same text back, while frames and colours hold the parsed
    // values.
    const std::string text =
        R"({"colors": [[1, 2, 3], [4, 5, 6]], "note": "x", "contours": [[7, 8, 9, 10]]})";
    test::write_text(dir.file("room.json"), text);
    const SidecarData data = read_sidecar(dir.file("room.jpeg"));
    ASSERT_EQ(data.state, SidecarState::usable);
    EXPECT_EQ(data.frames, (std::vector<Frame>{{7, 8, 9, 10}}));
    EXPECT_EQ(data.colors, (Palette{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(to_compact_json(data.object), text);
}

// One folder around living.png. The owner is unknown when another picture shares the stem,
// living.json exists and living.png has no sidecar under its full name.
struct PlaceCase {
    const char* name;
    std::vector<std::string> files;  // in the folder besides living.png
    std::string sidecar;             // of living.png
    bool unknown_owner;
};

// Pictures that share a stem keep their sidecars apart; one alone keeps the stem's.
TEST(Sidecar, EachPictureOfAStemHasItsOwn) {
    // Beside another picture of its stem, living.png uses living.png.json. Alone, it takes
    // living.json if that exists, else a living.png.json left from before, else living.json as the
    // name for a new one. A .txt, a .gif or an upper-case .JPG does not count as a neighbour.
    const PlaceCase cases[] = {
        {"alone", {}, "living.json", false},
        {"alone_prepared", {"living.json"}, "living.json", false},
        {"alone_after_its_neighbour_went", {"living.png.json"}, "living.png.json", false},
        {"alone_with_both", {"living.json", "living.png.json"}, "living.json", false},
        {"neither_a_picture", {"living.txt", "living.gif", "living.JPG"}, "living.json", false},
        {"beside_a_jpeg", {"living.jpg"}, "living.png.json", false},
        {"beside_a_phone_picture", {"living.heic", "living.png.json"}, "living.png.json", false},
        {"beside_one_prepared", {"living.jpg", "living.jpg.json"}, "living.png.json", false},
        // Made before pictures of a stem were kept apart: whose is it?
        {"old_shared_sidecar", {"living.jpg", "living.json"}, "living.json", true},
        {"old_shared_and_own",
         {"living.webp", "living.json", "living.png.json"},
         "living.png.json",
         false},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_text(dir.file("living.png"), "picture");
        // The content is neither a picture nor JSON, so the place has to be decided by the names
        // in the folder.
        for (const std::string& name : c.files) test::write_text(dir.file(name), "x");
        const SidecarPlace place = locate_sidecar(dir.file("living.png"));
        EXPECT_EQ(place.path, dir.file(c.sidecar));
        EXPECT_EQ(place.unknown_owner, c.unknown_owner);
        // sidecar_path gives the same path but not the flag, so code that must not use a sidecar
        // of unknown owner has to ask locate_sidecar.
        EXPECT_EQ(sidecar_path(dir.file("living.png")), dir.file(c.sidecar));
    }

    // The reader never opens a sidecar of unknown owner, and says what to do about it.
    test::TempDir dir;
    test::write_text(dir.file("IMG.heic"), "picture");
    test::write_text(dir.file("IMG.jpg"), "picture");
    test::write_text(dir.file("IMG.json"), R"({"contours": [[1, 1, 4, 4]], "colors": []})");
    // The content of IMG.json would be usable by itself, so the empty frames below show that it
    // was held back because of its owner.
    const SidecarData data = read_sidecar(dir.file("IMG.jpg"));
    EXPECT_EQ(data.state, SidecarState::unknown_owner);
    EXPECT_TRUE(data.frames.empty());
    // Only the other pictures are listed, not the one asked about, which the reason names first.
    EXPECT_EQ(data.sharing, std::vector<std::string>{dir.file("IMG.heic")});
    EXPECT_EQ(data.reason, dir.file("IMG.json") + " may belong to " + dir.file("IMG.jpg") +
                               " and " + dir.file("IMG.heic") +
                               ", which share its name, so neither uses it: rename it to " +
                               dir.file("IMG.jpg.json") + " or " + dir.file("IMG.heic.json") +
                               " after the picture it was made for, or delete it to prepare "
                               "them again");
}

TEST(Sidecar, NothingOrNoFileAtThePath) {
    test::TempDir dir;
    EXPECT_EQ(read_sidecar(dir.file("bedroom.jpg")).state, SidecarState::missing);

    // A link to nothing is no sidecar; a folder is none either, and is never opened.
    std::filesystem::create_symlink(dir.file("gone.json"), dir.file("dangling.json"));
    // The link's own name exists in the folder, but its target does not. That must count as
    // missing, not as a file that failed to read.
    EXPECT_EQ(read_sidecar(dir.file("dangling.png")).state, SidecarState::missing);
    std::filesystem::create_directories(dir.file("folder.json"));
    const SidecarData folder = read_sidecar(dir.file("folder.png"));
    EXPECT_EQ(folder.state, SidecarState::not_a_file);
    // Only the path is looked for, so the rest of the wording may change freely.
    EXPECT_NE(folder.reason.find(dir.file("folder.json")), std::string::npos) << folder.reason;
}

// The writers give the compact layout of a two-frame sidecar.
TEST(Sidecar, WritersGiveTheCompactLayout) {
    // The keys appear in the text in the order they are added here, so contours must be set before
    // colors.
    Json sidecar = Json::object();
    sidecar["contours"] = frames_to_json({{412, 236, 380, 505}, {861, 250, 240, 330}});
    sidecar["colors"] = palette_to_json({{231, 226, 219}, {74, 62, 55}});
    EXPECT_EQ(to_compact_json(sidecar),
              R"({"contours": [[412, 236, 380, 505], [861, 250, 240, 330]], )"
              R"("colors": [[231, 226, 219], [74, 62, 55]]})");

    // Reading back what was written shows that both directions agree on the order x, y, w, h and
    // r, g, b.
    EXPECT_EQ(frames_from_json(sidecar["contours"]),
              (std::vector<Frame>{{412, 236, 380, 505}, {861, 250, 240, 330}}));
    EXPECT_EQ(palette_from_json(sidecar["colors"]), (Palette{{231, 226, 219}, {74, 62, 55}}));
}

TEST(Sidecar, FramesOfOtherShapesAreRejected) {
    // An empty list is a valid answer with no frames, and differs from the empty optional given
    // for a wrong shape.
    EXPECT_EQ(frames_from_json(parse_json("[]")), std::vector<Frame>{});
    // One bad entry refuses the whole list, as the null after a good frame shows. A negative x and
    // a width of 0 are refused too, and so is the height 4294967296: it is 2 to the power of 32
    // and would turn into 0 if cut to 32 bits.
    for (const char* text : {
             R"({"x": 1})",
             R"("[[1, 2, 3, 4]]")",
             R"([[1, 2, 3]])",
             R"([[1, 2, 3, 4, 5]])",
             R"([[1, 2, 3.5, 4]])",
             R"([[1, 2, "3", 4]])",
             R"([[1, 2, 3, 4], null])",
             R"([[-1, 2, 3, 4]])",
             R"([[1, 2, 0, 4]])",
             R"([[1, 2, 3, 4294967296]])",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(frames_from_json(parse_json(text)).has_value());
    }
}

// Components must be written as whole numbers from 0 to 255, so 256, -2 and even 3.0 are refused,
// and one bad colour refuses the whole palette. Too few components are an error, while extra ones
// are not.
TEST(Sidecar, ColoursOfOtherShapesAreRejected) {
    // Components past the third are tolerated and dropped.
    EXPECT_EQ(palette_from_json(parse_json("[[0, 128, 255, 255]]")), (Palette{{0, 128, 255}}));
    for (const char* text : {
             R"(7)",
             R"([[1, 2]])",
             R"([[1, 2, 256]])",
             R"([[1, -2, 3]])",
             R"([[1, 2, 3.0]])",
             R"([[1, 2, 3], "red"])",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(palette_from_json(parse_json(text)).has_value());
    }
}

}  // namespace
}  // namespace ostrelle
