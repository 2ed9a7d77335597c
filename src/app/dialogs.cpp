#include "app/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

#include "app/output_dialog.h"

namespace ostrelle {

bool SystemDialogs::question(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

void SystemDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void SystemDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

QString SystemDialogs::choose_folder(QWidget* parent) {
    return QFileDialog::getExistingDirectory(parent);
}

void SystemDialogs::open_url(const QUrl& url) {
    // The outcome of the launch is of no interest: nothing is shown either way.
    QDesktopServices::openUrl(url);
}

std::optional<OutputChoice> SystemDialogs::choose_output(QWidget* parent,
                                                         const OutputChoice& current) {
    OutputDialog dialog(current, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.choice();
}

}  // namespace ostrelle
