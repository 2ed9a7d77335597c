// The galleries over pictures whose names are not UTF-8, as Linux allows: the
// thumbnail shows and each item opens exactly its own file.
#include <QtCore/qtestsupport_core.h>
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>

#include "app/frames_window.h"
#include "app/results_window.h"
#include "app/thumbnail_list.h"
#include "app_support.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

#ifndef _WIN32
// The file a file: URL names, in the file system's bytes.
std::string bytes_of(const QUrl& url) {
    EXPECT_TRUE(url.isLocalFile()) << url.toString().toStdString();
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

template <typename Window>
void wait_for_thumbnails(const Window& window) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.thumbnails_pending() == 0; }, 20000));
}

// The list's one item shows its thumbnail and opens `picture`.
void expect_shows_and_opens(QListWidget* list, test::FakeDialogs& dialogs,
                            const std::string& picture) {
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1);
    QListWidgetItem* item = list->item(0);
    EXPECT_FALSE(item->icon().isNull());
    EXPECT_EQ(ThumbnailList::path_of(*item), picture);
    emit list->itemActivated(item);
    ASSERT_FALSE(dialogs.urls.empty());
    EXPECT_EQ(bytes_of(dialogs.urls.back()), picture);
}

// Pictures whose names are not UTF-8 show and open.
TEST(Galleries, NonUtf8NamesShowAndOpen) {
    test::app();
    test::TempDir dir;
    const std::string folder = dir.path() + "/caf\xe9";  // Latin-1
    const std::string mockup = folder + "/mockup_output\xff.jpg";
    const std::string apart = dir.path() + "/bases/frame_not_found/room\xff\xfe.png";
    test::save_image(mockup, test::flat_image(60, 40, 200, 30, 30));
    test::save_image(apart, test::flat_image(60, 40, 30, 200, 30));

    test::FakeDialogs dialogs;
    RunTotals totals;
    WrittenMockup written;
    written.path = mockup;
    totals.written = {written};
    ResultsWindow results(totals, dialogs);
    wait_for_thumbnails(results);
    expect_shows_and_opens(results.findChild<QListWidget*>(), dialogs, mockup);
    results.findChild<QPushButton*>()->click();  // its folder
    EXPECT_EQ(bytes_of(dialogs.urls.back()), folder);

    FramesWindow frames({}, dir.path() + "/bases", dialogs);
    wait_for_thumbnails(frames);
    expect_shows_and_opens(frames.findChild<QListWidget*>("frame_not_found"), dialogs, apart);
}
#endif

}  // namespace
}  // namespace ostrelle
