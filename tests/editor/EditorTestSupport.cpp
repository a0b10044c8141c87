#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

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

const auto* const kApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new TApplicationEnvironment);

}  // namespace

void EnsureApplication() {
    std::unique_ptr<QApplication>& app = Application();
    if (app) {
        return;
    }
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static int argc = 1;
    static char name[] = "editor_tests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
}

namespace {

void PollForModal(std::function<void(QWidget*)> act, int attemptsLeft) {
    QWidget* window = QApplication::activeModalWidget();
    if (window != nullptr && window->isVisible()) {
        act(window);
        return;
    }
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
    QTimer::singleShot(0, [act = std::move(act)]() mutable { PollForModal(std::move(act), 500); });
}

TMessageRecorder::TMessageRecorder() {
    previous_ = SetMessageSink([this](TMessageKind kind, const std::string& text) {
        (kind == TMessageKind::mkError ? Errors : Messages).push_back(text);
    });
}

TMessageRecorder::~TMessageRecorder() {
    SetMessageSink(previous_);
}

std::vector<std::string> TMessageRecorder::All() const {
    std::vector<std::string> all = Messages;
    all.insert(all.end(), Errors.begin(), Errors.end());
    return all;
}

TTempDir::TTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellmore-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // Read-only files made by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

TPlatformScope::TPlatformScope() {
    if (const char* old = std::getenv("QUAYLON_PLATFORM_DIR")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv("QUAYLON_PLATFORM_DIR", dir_.Path().c_str(), 1);
}

TPlatformScope::~TPlatformScope() {
    if (hadPrevious_) {
        setenv("QUAYLON_PLATFORM_DIR", previous_.c_str(), 1);
    } else {
        unsetenv("QUAYLON_PLATFORM_DIR");
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void MakeDirectory(const std::string& path) {
    std::filesystem::create_directories(path);
}
