/*
 * Shows the prepared base mockups with their frames drawn over the thumbnails, lists the pictures
 * set apart in frame_not_found below them, and lets kept originals be put back or deleted. fill()
 * builds the lists anew from the sidecars and the disk, at the start and after each successful
 * undo. The lists share one selection, the path in selected_; together with controller_ and
 * has_originals_ it decides in refresh_buttons() what can be pressed. The kept originals are
 * counted by a job off the window's thread, and its answer updates the label and the buttons.
 * Without a controller the window only shows and opens pictures.
 */
#include "app/frames_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "app/file_names.h"
#include "app/keys.h"
#include "app/library_controller.h"
#include "app/screen_fit.h"
#include "app/size_text.h"
#include "app/thumbnail_list.h"
#include "core/io/file_io.h"
#include "core/library/frame_shape.h"
#include "core/library/library_scan.h"
#include "core/library/originals.h"
#include "core/library/sidecar.h"

namespace ostrelle {

namespace {

// The pictures below `folder` in folders named frame_not_found.
std::vector<std::string> quarantined_pictures(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> pictures;
    std::error_code error;
    // An error ends the walk but keeps what was found before it; a folder that cannot be opened
    // gives an empty list.
    for (fs::recursive_directory_iterator it(to_path(folder), error), end; !error && it != end;
         it.increment(error)) {
        // Apart from the loop's `error`: an entry whose kind cannot be read is passed over instead
        // of ending the whole walk.
        std::error_code kind;
        // The kept originals are no pictures of the library.
        if (it->is_directory(kind) && it->path().filename() == kOriginalsFolder) {
            // Calls off only the descent into this folder; the walk goes on with its next
            // neighbour.
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(kind)) continue;
        // Only the folder directly above the file counts, so a picture in a subfolder of
        // frame_not_found is left out.
        if (from_path(it->path().parent_path().filename()) != "frame_not_found") continue;
        if (get_extension(from_path(it->path().filename())))
            pictures.push_back(from_path(it->path()));
    }
    // The file system gives entries in no set order; sorted, the list looks the same each time it
    // is filled.
    std::sort(pictures.begin(), pictures.end());
    return pictures;
}

// The frame as it was found: its rectangle, or the corners or outline of its
// painted area.
void draw_frame(cv::Mat& thumbnail, const cv::Rect& area, const FrameShape& shape, double scale,
                const cv::Scalar& colour, int thickness) {
    // `area` is already in thumbnail pixels, while the points of a shape are still in image pixels
    // and are scaled below: at a scale of 0.25 an x of 1001 becomes 250.
    if (shape.kind == ShapeKind::rectangle) {
        cv::rectangle(thumbnail, area, colour, thickness);
        return;
    }
    std::vector<cv::Point> points;
    points.reserve(shape.points.size());
    for (const cv::Point2d& p : shape.points) {
        points.emplace_back(static_cast<int>(std::lround(p.x * scale)),
                            static_cast<int>(std::lround(p.y * scale)));
    }
    cv::polylines(thumbnail, points, true, colour, thickness, cv::LINE_AA);
}

// Whether the original of a picture, in its place or in frame_not_found, is kept.
bool original_kept(const std::string& picture) {
    std::string home = folder_part(picture);
    // Originals are looked up from the folder the picture came from: for
    // lib/frame_not_found/a.png, `home` goes from lib/frame_not_found to lib, and the original
    // asked for is that of lib/a.png.
    if (file_name_part(home) == "frame_not_found") home = folder_part(home);
    return is_regular_file(kept_original_path(join_path(home, file_name_part(picture))));
}

// Outlines each frame and writes its number, 1 for the largest, inside it;
// painted areas too small to be frames get a dashed amber box and a "!".
ThumbnailList::Decorate outline(std::vector<Frame> frames, std::vector<FrameShape> shapes,
                                std::vector<Frame> small_areas) {
    // Captured by value, as the returned function outlives this call and the sidecar the lists
    // were read from.
    return [frames, shapes, small_areas](cv::Mat& thumbnail, double scale, double ratio) {
        // Lines and numbers in points: as thick and as large at every pixel ratio.
        const auto points = [ratio](double size) {
            // At least one pixel, so no line vanishes: 2 points are 3 pixels at a ratio of 1.5,
            // and still 1 at a ratio of 0.2.
            return std::max(1, static_cast<int>(std::lround(size * ratio)));
        };
        const int thickness = points(2);
        const double text_scale = 0.6 * ratio;
        // Colours are in OpenCV's usual order of blue, green, red.
        const cv::Scalar amber(0, 170, 255);
        for (const Frame& f : small_areas) {
            // Two points wider than the area on each side, so the box does not cover something
            // this small. At a scale of 0.1 and a ratio of 1, an area at x 200 and 30 wide gives a
            // box at 20 - 2 = 18, 3 + 4 = 7 wide.
            const cv::Rect area(static_cast<int>(f.x * scale) - points(2),
                                static_cast<int>(f.y * scale) - points(2),
                                std::max(1, static_cast<int>(f.w * scale)) + points(4),
                                std::max(1, static_cast<int>(f.h * scale)) + points(4));
            // Dashed, so it is not taken for a frame.
            const std::array<cv::Point, 4> corners = {area.tl(), cv::Point(area.br().x, area.y),
                                                      area.br(), cv::Point(area.x, area.br().y)};
            // The corners go round the box, and % 4 joins the last one back to the first.
            for (std::size_t i = 0; i < 4; ++i) {
                const cv::Point a = corners[i], b = corners[(i + 1) % 4];
                // Each side is level or upright, so one of the two differences is 0 and the larger
                // is the side's length.
                const int length = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
                for (int at = 0; at < length; at += points(6)) {
                    // Three points of line, then three of gap, the last dash cut at the corner: a
                    // side of 14 pixels at a ratio of 1 gets dashes 0 to 3, 6 to 9 and 12 to 14.
                    const int to = std::min(length, at + points(3));
                    cv::line(thumbnail, a + (b - a) * at / std::max(length, 1),
                             a + (b - a) * to / std::max(length, 1), amber, thickness);
                }
            }
            // Written to the right of the box, as there is no room inside; putText takes the
            // bottom left of the text, hence the step down from the middle.
            cv::putText(thumbnail, "!",
                        area.tl() + cv::Point(area.width + points(3), area.height / 2 + points(6)),
                        cv::FONT_HERSHEY_SIMPLEX, text_scale, amber, thickness, cv::LINE_AA);
        }
        const cv::Scalar red(40, 40, 230);
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const Frame& f = frames[k];
            // At least one pixel each way, so a frame that shrinks to nothing at this scale is
            // still drawn.
            const cv::Rect area(static_cast<int>(f.x * scale), static_cast<int>(f.y * scale),
                                std::max(1, static_cast<int>(f.w * scale)),
                                std::max(1, static_cast<int>(f.h * scale)));
            const FrameShape& shape = shape_at(shapes, k);
            draw_frame(thumbnail, area, shape, scale, red, thickness);
            // The top-left corner of the rectangle of an oval lies outside it.
            const cv::Point text_at =
                shape.kind == ShapeKind::rectangle
                    ? area.tl() + cv::Point(points(4), points(18))
                    : (area.tl() + area.br()) / 2 + cv::Point(-points(6), points(6));
            cv::putText(thumbnail, std::to_string(k + 1), text_at, cv::FONT_HERSHEY_SIMPLEX,
                        text_scale, red, thickness, cv::LINE_AA);
        }
    };
}

}  // namespace

FramesWindow::FramesWindow(const std::vector<std::string>& base_mockups,
                           const std::string& base_folder, Dialogs& dialogs, QWidget* parent,
                           LibraryController* controller)
    : QWidget(parent, Qt::Window),
      dialogs_(dialogs),
      base_folder_(base_folder),
      controller_(controller) {
    setWindowTitle("Base mockups and their frames");
    setAccessibleName("Base mockups and their frames");
    resize(1100, 760);
    fit_on_screen(this);

    auto* layout = new QVBoxLayout(this);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    layout->addWidget(scroll_);

    auto* bar = new QHBoxLayout;
    originals_label_ = new QLabel(this);
    originals_label_->setObjectName("originals_label");
    bar->addWidget(originals_label_, 1);
    undo_btn_ = new QPushButton("Undo preparation", this);
    undo_btn_->setObjectName("undo_btn");
    undo_btn_->setToolTip(
        "Put the selected picture back as it was before preparation and delete its frames, so "
        "that it is offered for preparation again");
    connect(undo_btn_, &QPushButton::clicked, this, &FramesWindow::undo_selected);
    bar->addWidget(undo_btn_);
    forget_btn_ = new QPushButton("Forget originals…", this);
    forget_btn_->setObjectName("forget_btn");
    forget_btn_->setToolTip(
        "Delete the originals kept since preparation; preparation cannot be undone after that");
    connect(forget_btn_, &QPushButton::clicked, this, &FramesWindow::forget_originals);
    bar->addWidget(forget_btn_);
    layout->addLayout(bar);

    // Only now, as fill() needs scroll_ and ends in refresh_buttons(), which uses both buttons.
    fill(base_mockups);
    refresh_originals();
    enter_presses_buttons(this);
    close_with_keys(this);
}

void FramesWindow::fill(const std::vector<std::string>& base_mockups) {
    // The selection belongs to the lists about to be replaced; kept, it would leave Undo
    // preparation acting on a picture that no longer looks selected.
    selected_.clear();
    // Has no parent yet: the scroll area takes ownership at the end, and the former lists stay in
    // place until then.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);

    const auto open = [this](QListWidgetItem* item) {
        dialogs_.open_url(local_file_url(ThumbnailList::path_of(*item)));
    };
    // Each list offers Undo preparation for the picture under the pointer.
    const auto offer_undo = [this](ThumbnailList* list) {
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(list, &QListWidget::itemSelectionChanged, this,
                [this, list] { select_from(list); });
        connect(list, &QWidget::customContextMenuRequested, this, [this, list](const QPoint& at) {
            QListWidgetItem* item = list->itemAt(at);
            if (!item || !controller_) return;
            // Selects the item too, so select_from() has set selected_ to this picture before
            // undo_selected() reads it.
            list->setCurrentItem(item);
            QMenu menu(this);
            QAction* undo = menu.addAction("Undo preparation");
            undo->setEnabled(original_kept(ThumbnailList::path_of(*item)));
            // The position is relative to the viewport, not to the list with its frame. A menu
            // closed without a choice returns null, which is not `undo`, so nothing happens.
            if (menu.exec(list->viewport()->mapToGlobal(at)) == undo) undo_selected();
        });
    };

    column->addWidget(new QLabel(QString("%1 base mockups").arg(base_mockups.size()), content));
    auto* prepared = new ThumbnailList(content);
    prepared->setObjectName("prepared");
    prepared->setAccessibleName("Prepared base mockups");
    for (const std::string& path : base_mockups) {
        const SidecarData sidecar = read_sidecar(path);
        const std::size_t count = sidecar.frames.size();
        // A copy, because `sidecar` is const; the caption reads it first, then it is moved into
        // the decoration.
        std::vector<Frame> small_areas = sidecar.small_areas;
        QString caption = path_text(file_name_part(path)) +
                          QString("\n%1 frame%2").arg(count).arg(count == 1 ? "" : "s");
        if (!small_areas.empty()) {
            caption += QString("\n%1 painted area%2 too small, staying pink")
                           .arg(small_areas.size())
                           .arg(small_areas.size() == 1 ? "" : "s");
        }
        prepared->add(path, caption,
                      outline(sidecar.frames, sidecar.shapes, std::move(small_areas)));
    }
    connect(prepared, &QListWidget::itemActivated, this, open);
    offer_undo(prepared);
    // The lists share the window's height, the prepared ones the larger part.
    column->addWidget(prepared, 3);

    const std::vector<std::string> quarantined = quarantined_pictures(base_folder_);
    column->addWidget(new QLabel(
        QString("%1 pictures without frames, in frame_not_found").arg(quarantined.size()),
        content));
    // With no such pictures the label above still says 0, and the prepared list gets the room.
    if (!quarantined.empty()) {
        auto* apart = new ThumbnailList(content);
        apart->setObjectName("frame_not_found");
        apart->setAccessibleName("Pictures without frames");
        for (const std::string& path : quarantined)
            apart->add(path, path_text(file_name_part(path)));
        connect(apart, &QListWidget::itemActivated, this, open);
        offer_undo(apart);
        column->addWidget(apart, 1);
    }
    // The former content goes once the event that refilled it is over: a
    // list's own menu may have asked for it.
    if (QWidget* former = scroll_->takeWidget()) former->deleteLater();
    // setWidget() deletes at once a widget that is still in place, which is why the former one had
    // to be taken out first.
    scroll_->setWidget(content);
    refresh_buttons();
}

// Keeps selected_ in step with `list` and clears the selection of the lists beside it. It finds
// them through the parent they share, so each list has to be a direct child of the content widget.
void FramesWindow::select_from(QListWidget* list) {
    const QList<QListWidgetItem*> items = list->selectedItems();
    if (items.isEmpty()) {
        // A list that lost its selection but still has a current item leaves selected_ as it is.
        if (!selected_.empty() && !list->currentItem()) selected_.clear();
    } else {
        selected_ = ThumbnailList::path_of(*items.front());
        // One picture at a time, whichever list it is in.
        for (QListWidget* other : list->parentWidget()->findChildren<QListWidget*>()) {
            if (other != list) {
                // Quiet, or clearing the other list would bring select_from() in again for that
                // one.
                const QSignalBlocker quiet(other);
                other->clearSelection();
            }
        }
    }
    refresh_buttons();
}

void FramesWindow::refresh_buttons() {
    // Looks on the disk each time, so the button follows the files and not what was known when the
    // lists were filled.
    undo_btn_->setEnabled(controller_ && !selected_.empty() && original_kept(selected_));
    forget_btn_->setEnabled(controller_ && has_originals_);
}

void FramesWindow::refresh_originals() {
    // A number and not a flag, since a second count can start before the first has answered: 2,
    // then 1, then 0.
    ++counting_;
    originals_label_->setText("Counting the kept originals…");
    // The job gets its own copy of the folder and leaves the window alone; the members change only
    // in the second function, on the window's thread. Until then has_originals_ keeps its former
    // value, and the forget button with it.
    background_.run<OriginalsUse>(
        [folder = base_folder_](const JobContext&) { return find_originals(folder); },
        [this](OriginalsUse use) {
            --counting_;
            has_originals_ = use.files > 0;
            originals_label_->setText(
                has_originals_ ? QString("Originals kept since preparation: %1 picture%2, %3")
                                     .arg(use.originals.size())
                                     .arg(use.originals.size() == 1 ? "" : "s")
                                     .arg(file_size_text(static_cast<long long>(use.bytes)))
                               : QString("No originals kept"));
            refresh_buttons();
        });
}

void FramesWindow::undo_selected() {
    if (!controller_ || selected_.empty()) return;
    // A copy, so that the path does not hang on selected_, which changes with the selection and is
    // cleared by fill().
    const std::string picture = selected_;
    // The lists are rebuilt only when the undo went through; otherwise they and the selection
    // stay. The originals are counted again either way.
    if (controller_->undo_preparation(picture)) {
        fill(controller_->base_mockups());
    }
    refresh_originals();
}

void FramesWindow::forget_originals() {
    if (!controller_) return;
    controller_->forget_originals();
    // Counted again whatever came of the call, so the label shows what is on the disk.
    refresh_originals();
}

// Adds up the lists now in the window, at any depth below it; those of a former content are left
// out, as takeWidget() has cut them off from the window.
int FramesWindow::thumbnails_pending() const {
    int pending = 0;
    for (const ThumbnailList* list : findChildren<ThumbnailList*>()) pending += list->pending();
    return pending;
}

}  // namespace ostrelle
