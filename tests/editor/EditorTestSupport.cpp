/*
 * Provides the test process's one QApplication, a way to act on the next modal window from inside
 * its event loop, a recorder of message-box texts and folder creation. The application is created
 * lazily by EnsureApplication and destroyed by a gtest global environment after every test has
 * run. OnNextModalWindow works through single-shot timers, which fire inside the nested event loop
 * that a dialog's exec runs. TMessageRecorder swaps the message sink for its own life.
 */
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

// A function-local static, so EnsureApplication and the environment's TearDown share one pointer
// whatever the order of static initialization.
std::unique_ptr<QApplication>& Application() {
    static std::unique_ptr<QApplication> app;
    return app;
}

// The application goes before main returns, while everything it uses is still
// there.
class TApplicationEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { Application().reset(); }
};

// Registered during static initialization, so gtest runs TearDown after all tests and owns the
// environment object.
const auto* const kApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new TApplicationEnvironment);

}  // namespace

void EnsureApplication() {
    std::unique_ptr<QApplication>& app = Application();
    if (app) {
        return;
    }
    // Set only when unset, so a platform chosen by the caller wins.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Static because QApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "editor_tests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
}

namespace {

// Each retry waits 10 ms, so the 500 attempts from OnNextModalWindow give about five seconds.
void PollForModal(std::function<void(QWidget*)> act, int attemptsLeft) {
    QWidget* window = QApplication::activeModalWidget();
    if (window != nullptr && window->isVisible()) {
        act(window);
        return;
    }
    // Closing the visible modal windows ends their event loops, so the test's Execute returns
    // instead of hanging.
    if (attemptsLeft <= 0) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isModal() && w->isVisible()) {
                w->close();
            }
        }
        return;
    }
    QTimer::singleShot(10, [act = std::move(act), attemptsLeft]() mutable {
        PollForModal(std::move(act), attemptsLeft - 1);
    });
}

}  // namespace

void OnNextModalWindow(std::function<void(QWidget*)> act) {
    // The zero delay puts off the first look until an event loop runs, which is after the caller
    // has opened the dialog.
    QTimer::singleShot(0, [act = std::move(act)]() mutable { PollForModal(std::move(act), 500); });
}

TMessageRecorder::TMessageRecorder() {
    // The sink captures this, which is why copying is deleted; error boxes go to Errors, every
    // other kind to Messages.
    previous_ = SetMessageSink([this](TMessageKind kind, const std::string& text) {
        (kind == TMessageKind::mkError ? Errors : Messages).push_back(text);
    });
}

TMessageRecorder::~TMessageRecorder() {
    SetMessageSink(previous_);
}

std::vector<std::string> TMessageRecorder::All() const {
    // Messages first, then Errors: not the order in which they were shown.
    std::vector<std::string> all = Messages;
    all.insert(all.end(), Errors.begin(), Errors.end());
    return all;
}

void MakeDirectory(const std::string& path) {
    std::filesystem::create_directories(path);
}
