#pragma once

#include <QWidget>
#include <string>
#include <unordered_map>

#include "app/dialogs.h"
#include "core/compose/engine.h"

class QVBoxLayout;

namespace ostrelle {

// The mockups of one run as pictures, folder by folder, with what could not
// be made and why. Thumbnails are made on a pool of their own and appear as
// they are ready; a double-click opens a mockup, a button opens its folder.
class ResultsWindow : public QWidget {
    Q_OBJECT

public:
    ResultsWindow(const RunTotals& totals, Dialogs& dialogs, QWidget* parent = nullptr);

    // Thumbnails still being made; a test waits for none.
    int thumbnails_pending() const;

private:
    void add_folder(const std::string& folder, const std::vector<std::string>& mockups);
    void add_problems(const RunTotals& totals);

    Dialogs& dialogs_;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
};

}  // namespace ostrelle
