#include "app/file_names.h"

#include <QFile>
#include <filesystem>

#include "core/io/file_io.h"

namespace ostrelle {

QString path_text(const std::string& path) {
#ifdef _WIN32
    return QString::fromStdString(path);
#else
    return QFile::decodeName(QByteArray::fromStdString(path));
#endif
}

std::string file_system_path(const QString& path) {
#ifdef _WIN32
    return path.toStdString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

QUrl local_file_url(const std::string& path) {
#ifdef _WIN32
    return QUrl::fromLocalFile(QString::fromStdString(path));
#else
    const QString text = path_text(path);
    if (file_system_path(text) == path) return QUrl::fromLocalFile(text);
    // Qt would put U+FFFD in place of the odd bytes; percent-escaped, they
    // reach the program that opens the URL unchanged.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(to_path(path), error);
    if (error) absolute = to_path(path);
    const QByteArray bytes = QByteArray::fromStdString(from_path(absolute));
    return QUrl::fromEncoded("file://" + bytes.toPercentEncoding("/"), QUrl::StrictMode);
#endif
}

}  // namespace ostrelle
