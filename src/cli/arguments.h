#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/io/output_encoder.h"

// The arguments of the command line: `ostrelle prepare ...`, `ostrelle run ...`,
// `--help` and `--version`. Paths stay the bytes the shell gave, as everywhere
// in core.
namespace ostrelle {

enum class Command { help, version, prepare, run };

struct CommandLine {
    Command command = Command::help;
    std::optional<std::string> base;      // --base DIR
    std::optional<std::string> images;    // --images DIR
    std::optional<std::string> folder;    // --folder DIR: one artwork folder
    std::optional<int> limit;             // --limit N, within the window's range
    std::optional<double> ar;             // --ar X, within the window's range
    std::optional<int> workers;           // --workers N: composing threads
    std::optional<std::size_t> cache;     // --cache SIZE: bytes of decoded pictures
    std::optional<int> long_edge;         // --long-edge N: 0 or 64 to 20000 pixels
    std::optional<OutputFormat> format;   // --format F
    std::optional<int> quality;           // --quality Q: 1 to 100
    std::optional<long long> max_bytes;   // --max-bytes N: 0 for no limit
    std::optional<std::string> name;      // --name PATTERN: the mockups' names
    std::optional<std::string> manifest;  // --manifest FILE: a CSV of the mockups written
    bool yes = false;                     // prepare: do it, not only list it
    bool undo = false;                    // prepare --undo: put originals back
    bool all = false;                     // prepare --undo --all: every kept original
    bool forget_originals = false;        // prepare --forget-originals
    bool originals = false;               // prepare --originals: list the kept originals
    std::vector<std::string> pictures;    // prepare --undo PICTURE...
    bool quiet = false;                   // the results alone
    bool verbose = false;                 // the diagnostic lines too, not only warnings
    bool room_light = false;              // --room-light: the room's look on the artworks
    bool again = false;                   // run --again: remake the existing mockups
    bool json = false;                    // one JSON object on standard output
};

inline constexpr int kWorkersMax = 256;
inline constexpr std::size_t kCacheMin = std::size_t{64} << 20;

// A command line that cannot be run; what() is one line naming the problem.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The arguments after the program's name. Options take their value as the
// next argument or after "=" (--limit 3, --limit=3). Throws UsageError.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

// The command of arguments that name --json, when it can be told, so that a
// command line that cannot be run still answers in JSON; nothing otherwise.
std::optional<Command> json_command(const std::vector<std::string>& arguments);

// The manual page printed by --help.
std::string help_text();

// "ostrelle 0.1.0".
std::string version_text();

}  // namespace ostrelle
