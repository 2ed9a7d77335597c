#pragma once

#include <optional>
#include <string>

// How far a run has come, in the words the window and the command line show.
namespace ostrelle {

// The seconds a run still needs, from the pace of the mockups finished so
// far; nothing until that pace can be told (a mockup finished and a few
// seconds gone).
std::optional<double> seconds_left(long long done, long long total, double elapsed_seconds);

// "about 40 s", "about 3 min", "about 2 h 5 min".
std::string format_time_left(double seconds);

// "Mockups: 12 of 70", then ", about 3 min left" once it can be told.
std::string mockups_progress_text(long long done, long long total, double elapsed_seconds);

}  // namespace ostrelle
