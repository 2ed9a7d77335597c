#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>
#include <string>

#include "core/io/output_encoder.h"
#include "core/plan/output_name.h"

class QWidget;

namespace ostrelle {

// How mockups are written, as the output dialog changes it.
struct OutputChoice {
    OutputEncoding encoding;
    std::string name = kDefaultOutputPattern;  // the pattern of their file names
};

// Everything the window asks of the user or the desktop goes through here, so
// tests can answer without a modal loop.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    // The chosen folder, or an empty text when the user cancelled; the
    // chooser opens at `start`.
    virtual QString choose_folder(QWidget* parent, const QString& start) = 0;
    virtual void open_url(const QUrl& url) = 0;
    // A text written in Markdown, in a window of its own.
    virtual void show_markdown(QWidget* parent, const QString& title, const QString& markdown) = 0;
    // The output settings the user chose, starting from `current`; nothing
    // when the user cancelled.
    virtual std::optional<OutputChoice> choose_output(QWidget* parent,
                                                      const OutputChoice& current) = 0;
    // A box with one button per choice, the last one Cancel: the index of the
    // button pressed, the last when the box was closed otherwise. One that
    // cannot ask answers Cancel.
    virtual int choose(QWidget* parent, const QString& title, const QString& text,
                       const QStringList& choices) {
        (void)parent, (void)title, (void)text;
        return static_cast<int>(choices.size()) - 1;
    }
    // Moves the file to the system's trash; false when there is no trash for it.
    virtual bool move_to_trash(const QString& path);
};

// Native message boxes, the system's folder chooser, the default browser and
// the output dialog.
class SystemDialogs final : public Dialogs {
public:
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    QString choose_folder(QWidget* parent, const QString& start) override;
    void open_url(const QUrl& url) override;
    void show_markdown(QWidget* parent, const QString& title, const QString& markdown) override;
    std::optional<OutputChoice> choose_output(QWidget* parent,
                                              const OutputChoice& current) override;
    int choose(QWidget* parent, const QString& title, const QString& text,
               const QStringList& choices) override;
};

}  // namespace ostrelle
