#pragma once

#include <QThreadPool>
#include <QWidget>
#include <string>
#include <unordered_map>

#include "app/dialogs.h"
#include "core/engine.h"

class QListWidgetItem;
class QVBoxLayout;

namespace ostrelle {

// The mockups of one run as pictures, folder by folder, with what could not
// be made and why. Thumbnails are made on a pool of their own and appear as
// they are ready; a double-click opens a mockup, a button opens its folder.
class ResultsWindow : public QWidget {
    Q_OBJECT

public:
    ResultsWindow(const RunTotals& totals, Dialogs& dialogs, QWidget* parent = nullptr);
    ~ResultsWindow() override;

    // Thumbnails still being made; a test waits for none.
    int thumbnails_pending() const { return pending_; }

private:
    void add_folder(const std::string& folder, const std::vector<std::string>& mockups);
    void add_problems(const RunTotals& totals);
    void make_thumbnail(QListWidgetItem* item, const std::string& path);

    Dialogs& dialogs_;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QThreadPool thumbnails_;
    int pending_ = 0;
};

}  // namespace ostrelle
