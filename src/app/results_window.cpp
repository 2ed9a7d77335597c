#include "app/results_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/file_names.h"
#include "app/thumbnail_list.h"
#include "core/io/file_io.h"

namespace ostrelle {

ResultsWindow::ResultsWindow(const RunTotals& totals, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window), dialogs_(dialogs) {
    setWindowTitle("Mockups of this run");
    setAccessibleName("Mockups of this run");
    resize(900, 640);

    content_ = new QWidget;
    column_ = new QVBoxLayout(content_);
    auto* layout = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setWidget(content_);
    layout->addWidget(scroll);

    // Folder by folder, in the order the run wrote them.
    std::vector<std::pair<std::string, std::vector<std::string>>> folders;
    for (const WrittenMockup& mockup : totals.written) {
        const std::string& path = mockup.path;
        const std::string folder = folder_part(path);
        if (folders.empty() || folders.back().first != folder)
            folders.emplace_back(folder, std::vector<std::string>{});
        folders.back().second.push_back(path);
    }
    if (folders.empty()) column_->addWidget(new QLabel("This run made no mockups.", content_));
    for (const auto& [folder, mockups] : folders) add_folder(folder, mockups);
    add_problems(totals);
    column_->addStretch(1);
}

void ResultsWindow::add_folder(const std::string& folder, const std::vector<std::string>& mockups) {
    QWidget* content = content_;
    auto* header = new QHBoxLayout;
    auto* title =
        new QLabel(QString("%1 (%2)").arg(path_text(folder)).arg(mockups.size()), content);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    header->addWidget(title, 1);
    auto* open = new QPushButton("Open folder", content);
    open->setAccessibleName("Open folder " + path_text(folder));
    connect(open, &QPushButton::clicked, this,
            [this, folder] { dialogs_.open_url(local_file_url(folder)); });
    header->addWidget(open);
    column_->addLayout(header);

    auto* list = new ThumbnailList(content);
    list->setAccessibleName("Mockups in " + path_text(folder));
    for (const std::string& path : mockups) list->add(path, path_text(file_name_part(path)));
    // Enter opens the picture too, for the keyboard.
    connect(list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        dialogs_.open_url(local_file_url(ThumbnailList::path_of(*item)));
    });
    column_->addWidget(list);
}

void ResultsWindow::add_problems(const RunTotals& totals) {
    if (totals.failures.empty() && totals.write_failures.empty()) return;
    QString text = "Not made:";
    for (const JobOutcome& failure : totals.failures) {
        text += "\n" + path_text(failure.folder) + ": " + QString::fromStdString(failure.error);
    }
    for (const WriteFailures& failure : totals.write_failures) {
        text += QString("\n%1: %2 mockups could not be written (%3)")
                    .arg(path_text(failure.folder))
                    .arg(failure.count)
                    .arg(QString::fromStdString(failure.reason));
    }
    auto* label = new QLabel(text, content_);
    label->setObjectName("problems");
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column_->addWidget(label);
}

int ResultsWindow::thumbnails_pending() const {
    int pending = 0;
    for (const ThumbnailList* list : findChildren<ThumbnailList*>()) pending += list->pending();
    return pending;
}

}  // namespace ostrelle
