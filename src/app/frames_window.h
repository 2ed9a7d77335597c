#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "app/dialogs.h"

namespace ostrelle {

// Every prepared base mockup with its frames outlined and numbered in their
// order (largest first), and apart from them the pictures the scan moved to
// frame_not_found, so the user can see what preparation found.
class FramesWindow : public QWidget {
    Q_OBJECT

public:
    FramesWindow(const std::vector<std::string>& base_mockups, const std::string& base_folder,
                 Dialogs& dialogs, QWidget* parent = nullptr);

    // Thumbnails still being made; a test waits for none.
    int thumbnails_pending() const;

private:
    Dialogs& dialogs_;
};

}  // namespace ostrelle
