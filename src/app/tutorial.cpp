/*
 * Finds the tutorial's text by trying a list of places in order and taking the first that opens
 * and is not blank. Of a README only one section counts, so a README without it is passed over for
 * the next place.
 */
#include "app/tutorial.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace ostrelle {

namespace {

constexpr const char* kHeading = "## Preparing a base mockup";

}  // namespace

QStringList tutorial_places() {
    QStringList places;
    if (QCoreApplication::instance()) {
        places << QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                  "/../" OSTRELLE_DOC_SUBDIR "/" OSTRELLE_TUTORIAL_FILE);
    }
    places << QStringLiteral(OSTRELLE_DOC_DIR "/" OSTRELLE_TUTORIAL_FILE)
           << QStringLiteral(OSTRELLE_SOURCE_DIR "/README.md")
           << QStringLiteral(":/tutorial/" OSTRELLE_TUTORIAL_FILE);
    places.removeDuplicates();
    return places;
}

QString tutorial_section(const QString& readme) {
    const qsizetype start = readme.indexOf(QLatin1String(kHeading));
    if (start < 0) return {};
    const qsizetype end = readme.indexOf(QLatin1String("\n## "), start);
    // With the heading at 100 and the next "\n## " at 400, this takes 301 characters, that newline
    // included; -1 takes the rest of the text. A "###" heading does not end the section.
    return readme.mid(start, end < 0 ? -1 : end + 1 - start);
}

std::optional<Tutorial> find_tutorial(const QStringList& places) {
    for (const QString& place : places) {
        QFile file(place);
        if (!file.open(QIODevice::ReadOnly)) continue;
        QString text = QString::fromUtf8(file.readAll());
        if (place.endsWith("README.md")) text = tutorial_section(text);
        if (!text.trimmed().isEmpty()) return Tutorial{text, place};
    }
    return std::nullopt;
}

}  // namespace ostrelle
