#pragma once

#include <QString>

namespace ostrelle {

// A file's size as people read it, in powers of 1000 as file managers count:
// "812 bytes", "812 KB", "1.5 MB", "2 MB", "1.2 GB".
QString file_size_text(long long bytes);

// "2000 × 1500 pixels, 812 KB".
QString picture_size_text(int width, int height, long long bytes);

}  // namespace ostrelle
