/*
 * Turns the program's arguments into a CommandLine, or throws a UsageError for the first mistake
 * it meets. parse_command_line works in stages: it looks for a request for help or the version,
 * collects options and plain words with the kOptions table, settles the command, converts the
 * values, and last tests which options may stand together. Values are converted only once the
 * command is known, so the stages must keep this order. json_command reads the same arguments more
 * loosely, and help_text takes its ranges from the helpers and constants the parsers use.
 */
#include "cli/arguments.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <string_view>

#include "core/run/library_workflow.h"

#ifndef OSTRELLE_VERSION
// Used when the build sets no version. A version set by the build has to be a string literal too,
// since version_text appends it to a std::string.
#define OSTRELLE_VERSION "unknown"
#endif

namespace ostrelle {

namespace {

// One row of the table that both parsing functions consult: whether the option takes a value, and
// which of the two commands accept it. A new option needs its row here, a branch in the loop over
// `given` in parse_command_line and its lines in help_text; with the row alone it would be
// accepted and then ignored.
struct OptionRule {
    std::string_view name;
    bool takes_value;
    bool for_prepare;
    bool for_run;
};

// One option a line, as a table is read.
// clang-format off
constexpr OptionRule kOptions[] = {
    {"--base", true, true, true},
    {"--images", true, false, true},
    {"--folder", true, false, true},
    {"--limit", true, false, true},
    {"--ar", true, false, true},
    {"--workers", true, false, true},
    {"--cache", true, false, true},
    {"--yes", false, true, false},
    {"--quiet", false, true, true},
    {"--verbose", false, true, true},
    {"--json", false, true, true},
    {"--long-edge", true, false, true},
    {"--format", true, false, true},
    {"--quality", true, false, true},
    {"--max-bytes", true, false, true},
    {"--name", true, false, true},
    {"--manifest", true, false, true},
    {"--room-light", false, false, true},
    {"--again", false, false, true},
    {"--undo", false, true, false},
    {"--all", false, true, false},
    {"--forget-originals", false, true, false},
    {"--originals", false, true, false},
};
// clang-format on

const OptionRule* find_option(std::string_view name) {
    // The name has to match whole, so "--lim" finds nothing. The pointer returned leads into the
    // static table, which lets callers keep it and compare two of them to see whether an option
    // was repeated.
    for (const OptionRule& rule : kOptions) {
        if (rule.name == name) return &rule;
    }
    return nullptr;
}

// Reads the whole of `text` as a decimal number or gives nothing. from_chars skips no blanks and
// takes no plus sign, so " 5" and "+5" fail, while "-5" is read and left to the caller's range
// test.
std::optional<long long> whole_number(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: a number too large for long long comes back as an error, but "12px"
    // is read as 12 without one, and only the end pointer, short of the text's end, shows that
    // something was left over.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The bounds are not written here: the mockups_limit helpers test the value and word the range,
// both in this message and in help_text.
int parse_limit(const std::string& text) {
    const std::optional<long long> value = whole_number(text);
    if (!value || !mockups_limit_in_range(*value)) {
        throw UsageError("--limit takes a whole number from " + mockups_limit_range() + ", not \"" +
                         text + "\"");
    }
    return static_cast<int>(*value);
}

// from_chars ignores the locale: "0.5" is read under every one, while "0,5" stops at the comma and
// is refused. It also reads "inf" and "nan" without an error, which leaves those to
// ar_diff_limit_in_range.
double parse_ar(const std::string& text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() ||
        !ar_diff_limit_in_range(value)) {
        throw UsageError("--ar takes a number from " + ar_diff_limit_range() + ", not \"" + text +
                         "\"");
    }
    return value;
}

int parse_workers(const std::string& text) {
    const std::optional<long long> value = whole_number(text);
    // The range is tested on the long long, before the cast. Where int has 32 bits, 4294967297
    // cast first would turn into 1 and pass as a valid count.
    if (!value || *value < 1 || *value > kWorkersMax) {
        throw UsageError("--workers takes a whole number from 1 to " + std::to_string(kWorkersMax) +
                         ", not \"" + text + "\"");
    }
    return static_cast<int>(*value);
}

int parse_long_edge(const std::string& text) {
    const std::optional<long long> value = whole_number(text);
    if (!value || !long_edge_in_range(*value)) {
        // long_edge_range() follows a comma both here and in help_text, so its wording has to read
        // on from either sentence.
        throw UsageError("--long-edge takes a whole number of pixels, " + long_edge_range() +
                         ", not \"" + text + "\"");
    }
    return static_cast<int>(*value);
}

// output_format_named decides which spellings count. Text it does not know gives an empty
// optional, and the message then lists the choices instead of a default format being used
// silently.
OutputFormat parse_format(const std::string& text) {
    const std::optional<OutputFormat> format = output_format_named(text);
    if (!format) {
        throw UsageError("--format takes " + output_format_choices() + ", not \"" + text + "\"");
    }
    return *format;
}

int parse_quality(const std::string& text) {
    const std::optional<long long> value = whole_number(text);
    // Both bounds are themselves valid qualities. help_text prints the same two constants, so a
    // changed bound shows up there by itself.
    if (!value || *value < kQualityMin || *value > kQualityMax) {
        throw UsageError("--quality takes a whole number from " + std::to_string(kQualityMin) +
                         " to " + std::to_string(kQualityMax) + ", not \"" + text + "\"");
    }
    return static_cast<int>(*value);
}

// The value stays a long long throughout, so a limit above 2147483647 bytes is kept as given. 0 is
// valid and means no limit, which is why only negative numbers are refused.
long long parse_max_bytes(const std::string& text) {
    const std::optional<long long> value = whole_number(text);
    if (!value || *value < 0) {
        throw UsageError("--max-bytes takes a whole number of bytes from 0 (no limit) up, not \"" +
                         text + "\"");
    }
    return *value;
}

// Refuses only the empty pattern; what stands inside the braces is not looked at here. An empty
// value gets this far because parse_command_line lets it through for --name alone, so that the
// message can show what a pattern looks like.
std::string parse_name(const std::string& text) {
    if (text.empty()) {
        throw UsageError(
            "--name takes a pattern for the mockups' file names, such as {artwork}_{room}, not "
            "\"\"");
    }
    return text;
}

// Bytes, or a number of K, M, G or T (powers of 1024): 512M, 2G, 1500M.
std::size_t parse_cache(const std::string& text) {
    // Throws in every case; the return type is there so that `return refuse();` fits a function
    // that returns std::size_t. The shift by 20 turns the least size from bytes into megabytes for
    // the message.
    const auto refuse = [&text]() -> std::size_t {
        throw UsageError("--cache takes a size of at least " + std::to_string(kCacheMin >> 20) +
                         "M, such as 512M or 2G, not \"" + text + "\"");
    };
    std::string_view digits = text;
    int shift = 0;
    if (!digits.empty()) {
        const std::string_view units = "KMGT";
        // toupper is undefined for most negative values, which a plain char can hold for bytes
        // above 127, hence the step through unsigned char. The upper case makes "2g" the same as
        // "2G".
        const char last =
            static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
        // The unit's place in the string gives the power: K shifts by 10, M by 20, G by 30 and T
        // by 40. For "512M" the shift is 20 and "512" is left to read. A digit at the end is no
        // unit, so a plain number of bytes keeps a shift of 0.
        if (const std::size_t unit = units.find(last); unit != std::string_view::npos) {
            shift = 10 * static_cast<int>(unit + 1);
            digits.remove_suffix(1);
        }
    }
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A lone "M" leaves no digits and is refused, as is "-1G", since from_chars takes no minus
    // sign for an unsigned type. The last test has to come before the shift, which would lose the
    // bits pushed out: with a 64-bit size_t, 17179869184G is 2 to the 64th power and would become
    // 0.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value > (std::numeric_limits<std::size_t>::max() >> shift)) {
        return refuse();
    }
    value <<= shift;
    // Compared in bytes after the shift, so that the least size holds for each way of writing it:
    // "512M" and "536870912" are the same size.
    if (value < kCacheMin) return refuse();
    return value;
}

// For help and version, which need nothing else from the line: the other fields keep what
// CommandLine starts them with, and options already read are dropped.
CommandLine only(Command command) {
    CommandLine line;
    line.command = command;
    return line;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine line;
    // An optional rather than an empty string, because an empty argument counts as a plain word:
    // it becomes the command and is refused as unknown, not as missing.
    std::optional<std::string> command;
    std::vector<std::string> further;  // the pictures of prepare --undo
    // Options wait here as text until the command is known, since they may stand before it:
    // `--limit 3 run` means the same as `run --limit 3`.
    std::vector<std::pair<const OptionRule*, std::string>> given;

    // Asking for help is never a mistake, whatever else the line holds.
    for (const std::string& argument : arguments) {
        // This pass runs ahead of the checks, so `run --bogus --help` still gives the help. It
        // does not tell values from options: in `run --name --help` the last word asks for help
        // too. When help and version are both asked for, the first on the line wins.
        if (argument == "--help" || argument == "-h") return only(Command::help);
        if (argument == "--version") return only(Command::version);
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The first plain word is the command wherever it stands, and later ones are kept in their
        // order. Whether they are welcome cannot be told yet, because --undo may follow them, as
        // in `prepare a.jpg --undo`.
        if (!argument.starts_with("-")) {
            if (command) {
                further.push_back(argument);
            } else {
                command = argument;
            }
            continue;
        }
        // Only the first "=" divides, so `--name=a=b` gives the value "a=b". Without one, `equals`
        // is npos and substr takes the whole argument as the name.
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const OptionRule* rule = find_option(name);
        if (!rule) throw UsageError("unknown option " + name);
        std::string value;
        if (!rule->takes_value) {
            if (equals != std::string::npos) throw UsageError(name + " takes no value");
        } else if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken whatever it looks like, so in `--limit -1` the -1 reaches
            // parse_limit and its message. Moving `i` on keeps the loop from reading the value
            // again as a command or an option.
            value = arguments[++i];
        } else {
            throw UsageError(name + " needs a value");
        }
        // An empty pattern is named with what --name expects, below.
        if (rule->takes_value && value.empty() && rule->name != "--name")
            throw UsageError(name + " needs a value");
        // Table rows are compared, not spellings, so `--limit 3 --limit=4` counts as a repeat.
        // Each row therefore occurs at most once in `given`, and the order of its entries cannot
        // change which value holds.
        for (const auto& [earlier, ignored] : given) {
            if (earlier == rule) throw UsageError(name + " is given twice");
        }
        given.emplace_back(rule, value);
    }

    // Mistakes in the options are named before a missing command: for `--bogus` alone, the message
    // is about the unknown option.
    if (!command) throw UsageError("no command given; the commands are prepare and run");
    // The word `help` is recognised only after the options were read, so unlike --help it does not
    // cover a mistake among them: `help --bogus` is refused.
    if (*command == "help") return only(Command::help);
    if (*command == "prepare") {
        line.command = Command::prepare;
    } else if (*command == "run") {
        line.command = Command::run;
    } else {
        throw UsageError("unknown command \"" + *command + "\"; the commands are prepare and run");
    }

    for (const auto& [rule, value] : given) {
        // Tested before the value is converted, so `prepare --limit abc` is told that --limit does
        // not belong to prepare, not that abc is no number.
        const bool allowed = line.command == Command::prepare ? rule->for_prepare : rule->for_run;
        if (!allowed)
            throw UsageError(std::string(rule->name) + " is not an option of " + *command);
        // The names in the table differ, so at most one of these tests matches per round. An
        // option that was not given leaves its field as CommandLine starts it. The parse functions
        // throw, so the first bad value in the order given ends the work.
        if (rule->name == "--base") line.base = value;
        if (rule->name == "--images") line.images = value;
        if (rule->name == "--folder") line.folder = value;
        if (rule->name == "--limit") line.limit = parse_limit(value);
        if (rule->name == "--ar") line.ar = parse_ar(value);
        if (rule->name == "--workers") line.workers = parse_workers(value);
        if (rule->name == "--cache") line.cache = parse_cache(value);
        if (rule->name == "--long-edge") line.long_edge = parse_long_edge(value);
        if (rule->name == "--format") line.format = parse_format(value);
        if (rule->name == "--quality") line.quality = parse_quality(value);
        if (rule->name == "--max-bytes") line.max_bytes = parse_max_bytes(value);
        if (rule->name == "--name") line.name = parse_name(value);
        if (rule->name == "--manifest") line.manifest = value;
        if (rule->name == "--yes") line.yes = true;
        if (rule->name == "--quiet") line.quiet = true;
        if (rule->name == "--verbose") line.verbose = true;
        if (rule->name == "--json") line.json = true;
        if (rule->name == "--room-light") line.room_light = true;
        if (rule->name == "--again") line.again = true;
        if (rule->name == "--undo") line.undo = true;
        if (rule->name == "--all") line.all = true;
        if (rule->name == "--forget-originals") line.forget_originals = true;
        if (rule->name == "--originals") line.originals = true;
    }
    // This has to wait until the options are applied, since only then is line.undo settled. run
    // does not accept --undo, so for run a second plain word ends here.
    if (!further.empty() && !line.undo) {
        throw UsageError("unexpected argument \"" + further.front() + "\"");
    }
    // Moved only now, because the message above still reads `further`; the checks below look at
    // line.pictures instead.
    line.pictures = std::move(further);
    // Each of these four flags picks a different job for prepare. As numbers they are 0 or 1, so
    // the sum counts those given: `--undo --yes` makes 2 and is refused, while 0 is fine and
    // leaves prepare to list what it would do.
    if (line.undo + line.forget_originals + line.originals + line.yes > 1) {
        throw UsageError("--yes, --undo, --forget-originals and --originals exclude each other");
    }
    if (line.all && !line.undo) throw UsageError("--all goes with --undo");
    if (line.undo && line.all && !line.pictures.empty()) {
        throw UsageError("--undo takes the pictures to put back or --all, not both");
    }
    // With the test before it, this leaves --undo exactly one source, named pictures or --all.
    // Without it, a bare `prepare --undo` would pass with nothing to put back.
    if (line.undo && !line.all && line.pictures.empty()) {
        throw UsageError("--undo needs the pictures to put back, or --all");
    }
    // --images names a tree of artwork folders and --folder a single one, so a line with both
    // would give two answers to what the run covers.
    if (line.images && line.folder) {
        throw UsageError("--images and --folder exclude each other");
    }
    if (line.quiet && line.verbose) {
        throw UsageError("--quiet and --verbose exclude each other");
    }
    return line;
}

// Finds out which command was asked for with --json, even on a line that parse_command_line
// refuses, so that the error can be reported as JSON as well. It therefore raises no UsageError:
// unknown options are skipped and values are not examined. Without --json, without a command, or
// with a command other than prepare and run, it gives nothing.
std::optional<Command> json_command(const std::vector<std::string>& arguments) {
    bool json = false;
    std::optional<std::string> command;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!argument.starts_with("-")) {
            if (!command) command = argument;
            continue;
        }
        if (argument == "--json") json = true;
        // The value of an option is no command.
        const OptionRule* rule = find_option(argument);
        // In `--base run prepare --json` this steps over "run", so the command found is prepare.
        // For `--base=run` the lookup fails, as the whole argument is compared, and nothing is
        // skipped, which is right because the value is already part of that argument.
        if (rule && rule->takes_value) ++i;
    }
    if (!json || !command) return std::nullopt;
    if (*command == "prepare") return Command::prepare;
    if (*command == "run") return Command::run;
    return std::nullopt;
}

std::string version_text() { return std::string("ostrelle ") + OSTRELLE_VERSION; }

// Builds the manual from raw string pieces with the current bounds set between them, so that the
// ranges shown are those the parse functions enforce.
std::string help_text() {
    const std::string limits = mockups_limit_range();
    const std::string ar = ar_diff_limit_range();
    // Raw strings keep each line break and blank, so the text has to start at the left margin and
    // its columns are laid out by hand. A closing parenthesis directly followed by a double quote
    // ends a piece, so the manual's own words must not contain that pair. An inserted value can
    // change the length of its line, which is why the words after it are broken by hand.
    return R"(NAME
    ostrelle - place artworks into the frames of room photographs

SYNOPSIS
    ostrelle
    ostrelle prepare [--base DIR] [--yes] [--quiet | --verbose] [--json]
    ostrelle prepare --undo PICTURE... | --undo --all [--base DIR] [--json]
    ostrelle prepare --originals | --forget-originals [--base DIR] [--json]
    ostrelle run [--base DIR] [--images DIR] [--limit N] [--ar X]
                 [--long-edge N] [--format F] [--quality Q] [--max-bytes N]
                 [--name PATTERN] [--manifest FILE] [--room-light]
                 [--workers N] [--cache SIZE] [--quiet | --verbose] [--json]
    ostrelle run --folder DIR [--base DIR] [--limit N] [--ar X]
                 [--long-edge N] [--format F] [--quality Q] [--max-bytes N]
                 [--name PATTERN] [--manifest FILE] [--room-light]
                 [--workers N] [--cache SIZE] [--quiet | --verbose] [--json]
    ostrelle run --again [--folder DIR | --images DIR] [--base DIR]
                 [--long-edge N] [--format F] [--quality Q] [--max-bytes N]
                 [--name PATTERN] [--room-light] [--json] ...
    ostrelle --help | --version

DESCRIPTION
    Without arguments Ostrelle opens its window. With a command it works
    without a window and without a display, for scripts, schedules and
    servers, and does what the window does with the same library.

COMMANDS
    prepare
        Scans the base mockups folder and lists the pictures without a
        sidecar file (to be prepared) and the base mockups whose sidecar
        lists no frame (to be moved to frame_not_found). Nothing is changed
        unless --yes is given: then each new picture gets its palette and
        its frames, painted #feaec9, recorded in a sidecar file and painted
        white, and pictures without frames are moved into a frame_not_found
        folder beside them, as the window does after a Yes. Before a
        picture is rewritten, its original is kept in a hidden folder
        .ostrelle-originals beside it; the summary says how much disk the
        kept originals take.

    prepare --undo PICTURE... | --undo --all
        Puts the kept original of each PICTURE back byte for byte and
        deletes its sidecar file, so that the next prepare offers it again:
        for a detection that went wrong. PICTURE may also be the picture in
        frame_not_found; it goes back to the folder it was prepared in.
        --all does so for every picture with a kept original under the base
        mockups folder.

    prepare --originals
        Lists the kept originals, each with the state of its picture, and
        the disk they take.

    prepare --forget-originals
        Deletes the kept originals once the prepared pictures are right,
        and says how much disk that freed. Preparation cannot be undone
        after that.

    run
        A whole run, as Create mockups does it: every artwork folder below
        the images folder gets its mockups and its images_on_mockups.json.
        Base mockups without frames are moved to frame_not_found first.
        Pictures that still need preparation are left out of the run and
        named on standard error; "ostrelle prepare --yes" prepares them.

    run --folder DIR
        Only the artworks directly in DIR, one folder job: the unit to hand
        to a scheduler or another machine. Nothing outside DIR is written,
        and the base mockups folder is only read.

    run --again
        Makes the existing mockups of every artwork folder (or of the one
        of --folder) again with the output options of now: the same rooms
        and artworks, the usage history as it is. Each new file is written
        whole before it replaces the old one; a new format or name pattern
        renames the mockups. Rooms or artworks that are gone are named and
        passed over.

OPTIONS
    --base DIR      the base mockups folder (default: base_mockups_path)
    --images DIR    the images folder (default: images_path)
    --folder DIR    one artwork folder instead of the images folder
    --limit N       mockups per artwork in this run, )" +
           limits + R"(
                    (default: mockups_limit_per_image)
    --ar X          allowed aspect-ratio difference, )" +
           ar + R"(
                    (default: ar_diff_limit)
    --long-edge N   the mockups' long edge in pixels, )" +
           long_edge_range() + R"(;
                    0 keeps the room's own size, and a room is never
                    enlarged
                    (default: output_long_edge)
    --format F      the mockups' file format, )" +
           output_format_choices() + R"(; the file
                    name's extension follows it (mockup_output.webp)
                    (default: output_format)
    --quality Q     the quality of a JPEG, WebP or AVIF file, )" +
           std::to_string(kQualityMin) + " to " + std::to_string(kQualityMax) + R"(
                    (default: output_quality)
    --max-bytes N   the most bytes a mockup should take, 0 for no limit: a
                    JPEG, WebP or AVIF file over it is written again at a
                    quality 5 lower each time, down to )" +
           std::to_string(kQualityFloor) + R"(; a file still
                    over it is written and named in a warning
                    (default: output_max_bytes)
    --name PATTERN  the mockups' file names: {artwork} stands for the main
                    artwork's name and {room} for the base mockup's, both
                    without extension ({artwork}_{room} gives
                    poppies_living_room.jpg, then _1, _2, ...); characters
                    a file system refuses become "_". Mockups named by a
                    pattern go into a folder "mockups" inside the artwork's
                    folder, which no run takes artworks from; the default,
                    mockup_output, writes mockup_output.jpg,
                    mockup_output_0.jpg, ... beside the artworks
                    (default: output_name)
    --manifest FILE after the run, a CSV file (RFC 4180) with a row per
                    mockup written: file,room,artwork 1,...,artwork N,
                    width,height,bytes, the artworks frame by frame
    --room-light    each artwork takes on the room's light around its frame
                    (brighter on the lit side, the wall's colour cast), the
                    photograph's softness and grain, and a soft shadow
                    along the frame's inner edge
                    (default: room_light, false when not set)
    --workers N     mockups composed at the same time, 1 to )" +
           std::to_string(kWorkersMax) + R"(
                    (default: one per processor)
    --cache SIZE    the run's memory budget, for its decoded pictures and
                    each worker's room and buffers (fewer workers when they
                    do not fit): bytes, or a number
                    of K, M or G such as 512M or 2G; at least )" +
           std::to_string(kCacheMin >> 20) + R"(M
                    (default: a quarter of the memory, at most 2G)
    --yes           prepare: prepare and move, not only list
    --undo          prepare: put the originals of the pictures given back
    --all           prepare --undo: every picture with a kept original
    --originals     prepare: list the kept originals and their disk use
    --forget-originals
                    prepare: delete the kept originals
    --quiet         only the summary on standard output
    --verbose       the diagnostic lines as well as the warnings
    --json          one JSON object on standard output instead of the
                    summary; warnings (with --verbose, all lines) go to
                    standard error
    -h, --help      this text
    --version       the program's version

    Options take their value as the next argument or after "=" (--limit=3).
    Folders given here are made absolute, so that every run of a library
    names its files alike; run them from any directory.

    Several runs on one machine share its processors and its memory: give
    each --workers and --cache so that together they fit, for instance 4
    folder jobs with --workers 2 --cache 1G on 8 processors and 8 GB.

OUTPUT
    Standard output: warnings (artworks and rooms passed over, files that
    could not be written), then the totals of the run (mockups created,
    images pasted; a stopped run begins "Stopped: k of N mockups made"),
    one line per folder for which nothing could be planned, a line naming
    the artworks that fit no room, a line for the mockups over --max-bytes,
    the folders that failed and the mockups that could not be written, each
    with its reason. --verbose adds the program's diagnostic lines, as the
    window prints them; --quiet leaves the summary alone. With --json, one
    object instead: "mockups_created", "images_pasted",
    "mockups_not_written", "written" (the paths of the mockups),
    "mockups" (for each mockup written its "file", "room", "artworks"
    frame by frame, "width", "height" and "bytes"),
    "failures" and "write_failures" (folders with their reasons),
    "unprepared_base_mockups", "moved_to_frame_not_found",
    "folders_without_mockups", "artworks_without_room" (the artworks no
    frame fits), "mockups_over_limit" and "exit_status"; for prepare
    "to_prepare", "prepared", "failures" and "without_frames" or
    "moved_to_frame_not_found", with "originals_kept" and
    "originals_bytes"; for --undo "undone", "failures" and
    "originals_gone"; for --originals "originals" (each "picture",
    "original", "state" and "bytes") and "originals_bytes"; for
    --forget-originals "forgotten_files" and "freed_bytes". A command
    that cannot start (status 2) prints {"command": ..., "error": ...,
    "exit_status": 2}.

    Standard error: progress and messages. On a terminal a bar counts the
    mockups ("12 of 70 mockups") with the time left; otherwise one line per
    finished folder.

STOPPING
    Ctrl-C (SIGINT) or SIGTERM during a run starts no further mockup: those
    being composed are finished and recorded, the summary or the JSON object
    is printed, and the run ends with status 130. The next run makes the
    rest. A second Ctrl-C ends the program at once; the next run clears up
    any file it left half-written. prepare --yes goes on to its last picture
    after a first Ctrl-C and ends at once after a second; every picture is
    then either prepared whole or left as it was.

FILES
    ~/.config/Ostrelle/OstrelleConfig.json ($XDG_CONFIG_HOME/Ostrelle on
    Linux when set; ~/AppData/Local/Ostrelle on Windows and macOS)
        The settings of the window, read for the defaults above and for the
        marker colour range and tolerance, palette size and smallest frame
        of prepare.
        The command line never writes it; without it the defaults hold.

    DIR/mockups/
        The mockups named by a --name or output_name other than
        mockup_output. A folder of this name below the images folder is
        never searched for artworks, and run --folder on one (or on a
        folder inside one) runs nothing. It must be a real folder: a link
        or a file of that name fails the folder, named as such.

    DIR/.ostrelle-originals/
        The pictures of DIR as they were before preparation rewrote them,
        under their own names (older ones, of a picture prepared again, in
        .ostrelle-originals/earlier/). No scan looks into it.

    DIR/.ostrelle.lock
        Held while a program works in DIR. A folder held by another
        Ostrelle, on this machine or another sharing the folder, is a
        failure of that folder, named as such; the others are still done.

    DIR/.ostrelle.lock.held
        Kept instead where the file system offers no locks. One left behind
        that cannot be proved stale (empty, from another machine, or naming
        a process that still runs) is named in the folder's failure: delete
        it if no other Ostrelle is working on the folder.

EXIT STATUS
    0   everything was done
    1   some folder failed or some mockup (or picture, for prepare) could
        not be made or is over --max-bytes; everything else was done
    2   bad arguments, an unusable settings file, or folders that cannot be
        used (missing, overlapping, no prepared base mockups, or no images
        for a whole run); nothing was changed. An artwork folder without
        artworks is nothing to do: run --folder ends with 0.
    130 stopped by Ctrl-C or SIGTERM; what was made is recorded

EXAMPLES
    ostrelle prepare
    ostrelle prepare --yes
    ostrelle prepare --undo ~/shop/bases/living.jpg
    ostrelle prepare --forget-originals
    ostrelle run --images ~/shop/export --limit 3
    ostrelle run --folder ~/shop/export/botanical --json > result.json
    find ~/shop/export -name mockups -prune -o -type d -print |
        parallel -j 4 ostrelle run --quiet --workers 2 --cache 1G --folder {}
)";
}

}  // namespace ostrelle
