#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/compose/engine.h"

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

// The report of a finished run, as the window's boxes and the command line
// give it. The totals, each line ending in a line break:
// "All images have been processed.\nMockups created: 3\nImages pasted (total
// sum on all created mockups): 5\n"; a stopped run's first line is "Stopped:
// 22 of 70 mockups made; the next run makes the rest." instead.
std::string finished_text(const RunTotals& totals);
// Why a folder got no mockup although its artworks fit rooms, without a line break.
std::string rooms_used_up_line(const std::string& folder);
// rooms_used_up_line with a line break for each of the first `most` folders
// for which nothing was planned, then "and N more folders\n"; "" for none.
std::string folders_without_mockups_text(const RunTotals& totals, std::size_t most);
// "No room fits these artworks: a.jpg, b.jpg and 3 more (...)\n", by file
// name or, with whole_paths, by path; "" when every artwork fits a room.
std::string artworks_without_room_text(const RunTotals& totals, bool whole_paths);
// "3 mockups are over the limit of 150 KB (the largest 583 KB): lower the
// quality or the long edge\n"; "" when none is.
std::string over_limit_text(const RunTotals& totals);
// What else the window tells of a finished run, after finished_text: the
// three texts above, names by file name and the first few of each.
std::string run_notes_text(const RunTotals& totals);
// A heading, then "<indent><folder>: <reason>\n" per folder that failed; ""
// when none did.
std::string failed_folders_text(const RunTotals& totals, std::string_view indent);
// A heading, "<indent><folder>: <count> (<reason>)\n" per folder, and "The
// next run will try them again." without a line break; "" when every mockup
// was written.
std::string not_written_text(const RunTotals& totals, std::string_view indent);
// A heading, then "<indent><base mockup>: <reason>\n" per base mockup left
// out of the run; "" when none was.
std::string dropped_bases_text(const RunTotals& totals, std::string_view indent);

}  // namespace ostrelle
