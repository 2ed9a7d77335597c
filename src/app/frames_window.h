#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "app/background.h"
#include "app/dialogs.h"

class QLabel;
class QListWidget;
class QPushButton;
class QScrollArea;

namespace ostrelle {

class LibraryController;

// Every prepared base mockup with its frames outlined and numbered in their
// order (largest first), and apart from them the pictures the scan moved to
// frame_not_found, so the user can see what preparation found. With the
// controller, a picture whose original is kept can be put back (Undo
// preparation), and the kept originals, whose disk use a line shows, can be
// deleted (Forget originals…).
class FramesWindow : public QWidget {
    Q_OBJECT

public:
    FramesWindow(const std::vector<std::string>& base_mockups, const std::string& base_folder,
                 Dialogs& dialogs, QWidget* parent = nullptr,
                 LibraryController* controller = nullptr);

    // Thumbnails still being made; a test waits for none.
    int thumbnails_pending() const;
    // Whether the originals' line is still being counted; a test waits for it.
    bool counting_originals() const { return counting_ > 0; }
    // The picture selected in either list; empty when none is.
    const std::string& selected_picture() const { return selected_; }

    // What the buttons do, for the selected picture.
    void undo_selected();
    void forget_originals();

private:
    void fill(const std::vector<std::string>& base_mockups);
    void select_from(QListWidget* list);
    void refresh_originals();
    void refresh_buttons();

    Dialogs& dialogs_;
    std::string base_folder_;
    LibraryController* controller_;
    QScrollArea* scroll_ = nullptr;
    QLabel* originals_label_ = nullptr;
    QPushButton* undo_btn_ = nullptr;
    QPushButton* forget_btn_ = nullptr;
    std::string selected_;
    bool has_originals_ = false;
    int counting_ = 0;
    Background background_{this};
};

}  // namespace ostrelle
