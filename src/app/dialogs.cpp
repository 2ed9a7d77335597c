/*
 * Puts the window's questions to the user through Qt's modal dialogs and turns what was pressed
 * into plain values. A call that shows a dialog returns only when that dialog is closed; a modal
 * loop runs meanwhile, so timers and queued calls go on and the caller's state may have changed by
 * then. Nothing is kept from one call to the next: the dialogs built here live on the stack and
 * take their child widgets with them.
 */
#include "app/dialogs.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "app/output_dialog.h"
#include "app/screen_fit.h"

namespace ostrelle {

bool SystemDialogs::question(QWidget* parent, const QString& title, const QString& text) {
    // Closing the box without pressing Yes counts as No.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

void SystemDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void SystemDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

QString SystemDialogs::choose_folder(QWidget* parent, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, QString(), start);
}

void SystemDialogs::open_url(const QUrl& url) {
    // The outcome of the launch is of no interest: nothing is shown either way.
    QDesktopServices::openUrl(url);
}

void SystemDialogs::show_markdown(QWidget* parent, const QString& title, const QString& markdown) {
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QTextBrowser(&dialog);
    text->setObjectName("tutorial_text");
    // The README's links to its other sections lead nowhere here.
    text->setOpenLinks(false);
    text->setMarkdown(markdown);
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // Close has the reject role, so the button box emits rejected and not accepted; without this
    // connection the button would do nothing.
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(720, 640);
    fit_on_screen(&dialog);
    dialog.exec();
}

std::optional<OutputChoice> SystemDialogs::choose_output(QWidget* parent,
                                                         const OutputChoice& current) {
    OutputDialog dialog(current, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.choice();
}

// Defined on Dialogs itself: a subclass that answers in the user's place still moves real files
// unless it overrides this too.
bool Dialogs::move_to_trash(const QString& path) { return QFile::moveToTrash(path); }

int SystemDialogs::choose(QWidget* parent, const QString& title, const QString& text,
                          const QStringList& choices) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    // Kept in the order of `choices`, since the platform may lay the buttons out in another order.
    std::vector<QAbstractButton*> buttons;
    for (qsizetype i = 0; i < choices.size(); ++i) {
        const bool last = i + 1 == choices.size();
        buttons.push_back(
            box.addButton(choices[i], last ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    }
    if (!buttons.empty()) box.setEscapeButton(buttons.back());
    box.exec();
    // The position in `buttons` is the answer: of three choices the second gives 1, and a button
    // not found gives 3 - 1 = 2, the last. An empty `choices` gives -1.
    const auto found = std::find(buttons.begin(), buttons.end(), box.clickedButton());
    return found == buttons.end() ? static_cast<int>(choices.size()) - 1
                                  : static_cast<int>(found - buttons.begin());
}

}  // namespace ostrelle
