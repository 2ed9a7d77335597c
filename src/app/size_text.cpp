#include "app/size_text.h"

#include <cmath>

namespace ostrelle {

namespace {

// One decimal, none when it is 0: "1.5", "2". QString::number ignores the
// user's locale, so the point stays a point as in every other number shown.
QString one_decimal(double value) {
    QString text = QString::number(value, 'f', 1);
    if (text.endsWith(".0")) text.chop(2);
    return text;
}

}  // namespace

QString file_size_text(long long bytes) {
    if (bytes == 1) return QStringLiteral("1 byte");
    if (bytes < 1000) return QString("%1 bytes").arg(bytes);
    const long long kilobytes = std::llround(static_cast<double>(bytes) / 1e3);
    if (kilobytes < 1000) return QString("%1 KB").arg(kilobytes);
    // 999.96 MB would read "1000 MB"; it is 1 GB by then.
    const double megabytes = std::round(static_cast<double>(bytes) / 1e5) / 10.0;
    if (megabytes < 1000.0) return one_decimal(megabytes) + " MB";
    return one_decimal(static_cast<double>(bytes) / 1e9) + " GB";
}

QString picture_size_text(int width, int height, long long bytes) {
    return QString("%1 %2 %3 pixels, %4")
        .arg(width)
        .arg(QChar(0x00D7))
        .arg(height)
        .arg(file_size_text(bytes));
}

}  // namespace ostrelle
