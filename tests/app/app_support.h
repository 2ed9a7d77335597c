#pragma once

#include <QApplication>
#include <QThreadPool>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dialogs.h"

namespace ostrelle::test {

// Jobs still on Qt's pool when the tests end (a picture being read) are let
// finish before the libraries they use are torn down, as the program's own
// application object does when it goes; the tests' one is never destroyed.
// The pool's idle threads are left alone: ending them runs OpenCV's
// thread-exit cleanup, which ThreadSanitizer cannot follow.
inline void wait_for_jobs_on_the_pool() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (QThreadPool::globalInstance()->activeThreadCount() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline void wait_for_pool_at_exit() { std::atexit(wait_for_jobs_on_the_pool); }

// The one application object the widget tests need, made on first use.
inline QApplication& app() {
    static int argc = 1;
    static char name[] = "ostrelle-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        auto* made = new QApplication(argc, argv);
        wait_for_pool_at_exit();
        return made;
    }();
    return *instance;
}

// Records every dialog and answers from scripted queues.
class FakeDialogs : public Dialogs {
public:
    struct Shown {
        std::string kind;  // "question", "warning", "information", "choose"
        QString title;
        QString text;
    };

    bool question(QWidget*, const QString& title, const QString& text) override {
        show({"question", title, text});
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        show({"warning", title, text});
    }
    void information(QWidget*, const QString& title, const QString& text) override {
        show({"information", title, text});
    }
    QString choose_folder(QWidget*, const QString& start) override {
        folder_starts.push_back(start);
        if (folders.empty()) return {};
        const QString folder = folders.front();
        folders.pop_front();
        return folder;
    }
    void open_url(const QUrl& url) override { urls.push_back(url); }
    bool move_to_trash(const QString& path) override {
        return trash_available && Dialogs::move_to_trash(path);
    }
    int choose(QWidget*, const QString& title, const QString& text,
               const QStringList& offered) override {
        show({"choose", title, text});
        choices_offered.push_back(offered);
        if (choices.empty()) return static_cast<int>(offered.size()) - 1;
        const int answer = choices.front();
        choices.pop_front();
        return answer;
    }
    void show_markdown(QWidget*, const QString& title, const QString& markdown) override {
        show({"markdown", title, markdown});
    }
    std::optional<OutputChoice> choose_output(QWidget*, const OutputChoice& current) override {
        outputs_offered.push_back(current);
        return output_answer;
    }

    // Called while each box is open, as another program might act meanwhile.
    std::function<void(const Shown&)> while_shown;
    std::deque<bool> answers;
    // The buttons pressed in choose() boxes, by index; none left is Cancel.
    std::deque<int> choices;
    std::vector<QStringList> choices_offered;
    bool trash_available = true;  // false: as on a system without a trash
    std::deque<QString> folders;
    std::vector<QString> folder_starts;  // where each folder chooser opened
    std::vector<Shown> shown;
    std::vector<QUrl> urls;
    // The output dialog's answer: nothing is Cancel.
    std::optional<OutputChoice> output_answer;
    std::vector<OutputChoice> outputs_offered;

private:
    void show(const Shown& box) {
        shown.push_back(box);
        if (while_shown) while_shown(box);
    }
};

}  // namespace ostrelle::test
