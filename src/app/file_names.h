#pragma once

#include <QString>
#include <QUrl>
#include <string>

// Paths between core, which keeps the file system's own bytes, and Qt, whose
// QString cannot hold a name that is not valid UTF-8 (possible on Linux).
namespace ostrelle {

// A path as the user reads it; bytes that are not UTF-8 show as U+FFFD.
QString path_text(const std::string& path);

// A path from a folder chooser or another Qt source in the file system's bytes.
std::string file_system_path(const QString& path);

// A file: URL that names exactly this file, whatever bytes its name holds.
QUrl local_file_url(const std::string& path);

}  // namespace ostrelle
