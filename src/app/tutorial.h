#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The base-mockup tutorial the program ships: the README's section on
// preparing a base mockup, installed beside the program's documentation.
namespace ostrelle {

struct Tutorial {
    QString markdown;
    QString source;  // the file it was read from
};

// Where the tutorial is looked for, in order: the installed documentation
// (beside the program's prefix, then where this build installs it), the
// README of the source tree this program was built from, and the copy built
// into the program.
QStringList tutorial_places();

// The first of `places` that can be read; a README gives its section only.
std::optional<Tutorial> find_tutorial(const QStringList& places = tutorial_places());

// The section on preparing a base mockup of a README's text: from its heading
// to the next heading of its level; empty when there is none.
QString tutorial_section(const QString& readme);

}  // namespace ostrelle
