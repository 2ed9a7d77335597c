#include "cli/arguments.h"

#include <charconv>
#include <cmath>
#include <string_view>

#ifndef OSTRELLE_VERSION
#define OSTRELLE_VERSION "unknown"
#endif

namespace ostrelle {

namespace {

struct OptionRule {
    std::string_view name;
    bool takes_value;
    bool for_prepare;
    bool for_run;
};

constexpr OptionRule kOptions[] = {
    {"--base", true, true, true},    {"--images", true, false, true},
    {"--folder", true, false, true}, {"--limit", true, false, true},
    {"--ar", true, false, true},     {"--yes", false, true, false},
    {"--quiet", false, true, true},  {"--json", false, true, true},
};

const OptionRule* find_option(std::string_view name) {
    for (const OptionRule& rule : kOptions) {
        if (rule.name == name) return &rule;
    }
    return nullptr;
}

int parse_limit(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) {
        throw UsageError("--limit takes a whole number of 1 or more, not \"" + text + "\"");
    }
    return value;
}

double parse_ar(const std::string& text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An artwork fits a frame when the ratio of the two shapes is below the
    // limit, and that ratio is never below 1.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value <= 1.0) {
        throw UsageError("--ar takes a number above 1 (such as 1.5), not \"" + text + "\"");
    }
    return value;
}

CommandLine only(Command command) {
    CommandLine line;
    line.command = command;
    return line;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine line;
    std::optional<std::string> command;
    std::vector<std::pair<const OptionRule*, std::string>> given;

    // Asking for help is never a mistake, whatever else the line holds.
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") return only(Command::help);
        if (argument == "--version") return only(Command::version);
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!argument.starts_with("-")) {
            if (command) throw UsageError("unexpected argument \"" + argument + "\"");
            command = argument;
            continue;
        }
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
            value = arguments[++i];
        } else {
            throw UsageError(name + " needs a value");
        }
        if (rule->takes_value && value.empty()) throw UsageError(name + " needs a value");
        for (const auto& [earlier, ignored] : given) {
            if (earlier == rule) throw UsageError(name + " is given twice");
        }
        given.emplace_back(rule, value);
    }

    if (!command) throw UsageError("no command given; the commands are prepare and run");
    if (*command == "help") return only(Command::help);
    if (*command == "prepare") {
        line.command = Command::prepare;
    } else if (*command == "run") {
        line.command = Command::run;
    } else {
        throw UsageError("unknown command \"" + *command + "\"; the commands are prepare and run");
    }

    for (const auto& [rule, value] : given) {
        const bool allowed = line.command == Command::prepare ? rule->for_prepare : rule->for_run;
        if (!allowed)
            throw UsageError(std::string(rule->name) + " is not an option of " + *command);
        if (rule->name == "--base") line.base = value;
        if (rule->name == "--images") line.images = value;
        if (rule->name == "--folder") line.folder = value;
        if (rule->name == "--limit") line.limit = parse_limit(value);
        if (rule->name == "--ar") line.ar = parse_ar(value);
        if (rule->name == "--yes") line.yes = true;
        if (rule->name == "--quiet") line.quiet = true;
        if (rule->name == "--json") line.json = true;
    }
    if (line.images && line.folder) {
        throw UsageError("--images and --folder exclude each other");
    }
    return line;
}

std::string version_text() { return std::string("ostrelle ") + OSTRELLE_VERSION; }

std::string help_text() {
    return R"(NAME
    ostrelle - place artworks into the frames of room photographs

SYNOPSIS
    ostrelle
    ostrelle prepare [--base DIR] [--yes] [--quiet] [--json]
    ostrelle run [--base DIR] [--images DIR] [--limit N] [--ar X] [--quiet] [--json]
    ostrelle run --folder DIR [--base DIR] [--limit N] [--ar X] [--quiet] [--json]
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
        folder beside them, as the window does after a Yes.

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

OPTIONS
    --base DIR      the base mockups folder (default: base_mockups_path)
    --images DIR    the images folder (default: images_path)
    --folder DIR    one artwork folder instead of the images folder
    --limit N       mockups per artwork in this run, 1 or more
                    (default: mockups_limit_per_image)
    --ar X          allowed aspect-ratio difference, above 1
                    (default: ar_diff_limit)
    --yes           prepare: prepare and move, not only list
    --quiet         only the summary on standard output, no diagnostic lines
    --json          one JSON object on standard output instead of the
                    summary; diagnostic lines go to standard error
    -h, --help      this text
    --version       the program's version

    Options take their value as the next argument or after "=" (--limit=3).
    Folders given here are made absolute, so that every run of a library
    names its files alike; run them from any directory.

OUTPUT
    Standard output: the program's diagnostic lines, then the totals of
    the run (mockups created, images pasted), the folders that failed and
    the mockups that could not be written, each with its reason. With
    --json, one object instead: "mockups_created", "images_pasted",
    "mockups_not_written", "written" (the paths of the mockups),
    "failures" and "write_failures" (folders with their reasons),
    "unprepared_base_mockups", "moved_to_frame_not_found" and
    "exit_status"; for prepare "to_prepare", "prepared", "failures" and
    "without_frames" or "moved_to_frame_not_found".

    Standard error: progress and messages. On a terminal a bar counts the
    mockups ("12 of 70 mockups") with the time left; otherwise one line per
    finished folder.

FILES
    ~/AppData/Local/Ostrelle/OstrelleConfig.json
        The settings of the window, read for the defaults above and for the
        marker colour range, palette size and smallest frame of prepare.
        The command line never writes it; without it the defaults hold.

    DIR/.ostrelle.lock
        Held while a program works in DIR. A folder held by another
        Ostrelle, on this machine or another sharing the folder, is a
        failure of that folder, named as such; the others are still done.

EXIT STATUS
    0   everything was done
    1   some folder failed or some mockup (or picture, for prepare) could
        not be made; everything else was done
    2   bad arguments, an unusable settings file, or folders that cannot be
        used (missing, overlapping, no prepared base mockups, or no images
        for a whole run); nothing was changed. An artwork folder without
        artworks is nothing to do: run --folder ends with 0.

EXAMPLES
    ostrelle prepare
    ostrelle prepare --yes
    ostrelle run --images ~/shop/export --limit 3
    ostrelle run --folder ~/shop/export/botanical --json > result.json
    find ~/shop/export -type d | parallel -j 2 ostrelle run --quiet --folder {}
)";
}

}  // namespace ostrelle
