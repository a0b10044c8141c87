/*
 * Tests TFolderDialog: the flag word made from its options, its defaults and fixed version, and,
 * through a real file dialog shown offscreen, how Directory, Caption, Title, the new-folder button
 * and the placement options appear. Each dialog test arms OnNextModalWindow before calling
 * Execute; the callback reads what it needs from the open window and then accepts or rejects it,
 * which ends Execute. The fixture gives every test the application and a fresh temporary folder.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QToolButton>

#include "EditorTestSupport.h"
#include "FolderDialog.h"

namespace {

class FolderDialogTest : public ::testing::Test {
  protected:
    void SetUp() override { EnsureApplication(); }
    TTempDir dir_;
};

struct TFlagsCase {
    TFolderOptions options;
    uint32_t flags;
};

// Each case pairs an option set with the exact word expected; the empty set gives zero, and the
// last case holds all nine options at once.
TEST(FolderDialogFlags, EachOptionAddsItsBrowseFlag) {
    const TFlagsCase cases[] = {
        {{}, 0x0000},
        {{fdoNewDialogStyle}, 0x0040},
        {{fdoNewDialogStyle, fdoNoNewFolderButton}, 0x0240},
        {{fdoReturnOnlyFSDirs, fdoEditBox, fdoStatusText}, 0x0015},
        {{fdoBrowseForComputer, fdoBrowseForPrinter, fdoDontgoBelowDomain, fdoReturnFSAncestors,
          fdoReturnOnlyFSDirs, fdoStatusText, fdoNewDialogStyle, fdoNoNewFolderButton, fdoEditBox},
         0x325F},
    };
    for (const TFlagsCase& c : cases) {
        EXPECT_EQ(BrowseFlags(c.options), c.flags);
    }
}

// A fresh dialog starts at the process's current folder with fdoNewDialogStyle as its only option.
TEST_F(FolderDialogTest, StartsAtTheCurrentFolderWithTheNewStyleOnly) {
    TFolderDialog dialog;
    EXPECT_EQ(dialog.Directory, QDir::currentPath().toStdString());
    EXPECT_EQ(dialog.DialogPosition, fdpDefault);
    EXPECT_EQ(dialog.Options, TFolderOptions{fdoNewDialogStyle});
    EXPECT_EQ(dialog.Caption, "");
    EXPECT_EQ(dialog.Title, "");
    EXPECT_EQ(dialog.ImageIndex(), 0);
    EXPECT_EQ(dialog.DialogX, 0);
    EXPECT_EQ(dialog.DialogY, 0);
}

TEST_F(FolderDialogTest, VersionIsFixed) {
    TFolderDialog dialog;
    EXPECT_EQ(dialog.Version(), "1.1.0.1");
    dialog.SetVersion("9.9.9.9");
    EXPECT_EQ(dialog.Version(), "1.1.0.1");
}

// The dialog must open at Directory, and the folder selected when it is accepted must replace
// Directory.
TEST_F(FolderDialogTest, ConfirmedFolderBecomesDirectory) {
    MakeDirectory(dir_ / "users/alice");
    TFolderDialog dialog;
    dialog.Directory = dir_ / "users";
    std::string startedAt;
    OnNextModalWindow([&](QWidget* window) {
        auto* fileDialog = qobject_cast<QFileDialog*>(window);
        ASSERT_NE(fileDialog, nullptr);
        startedAt = fileDialog->directory().absolutePath().toStdString();
        // As a click on the folder in the view does.
        fileDialog->selectFile(QString::fromStdString(dir_ / "users/alice"));
        static_cast<QDialog*>(fileDialog)->accept();
    });
    EXPECT_TRUE(dialog.Execute());
    EXPECT_EQ(startedAt, dir_ / "users");
    EXPECT_EQ(dialog.Directory, dir_ / "users/alice");
}

TEST_F(FolderDialogTest, CancelKeepsDirectory) {
    TFolderDialog dialog;
    dialog.Directory = dir_.Path();
    OnNextModalWindow([](QWidget* window) { qobject_cast<QDialog*>(window)->reject(); });
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(dialog.Directory, dir_.Path());
}

// A start folder that does not exist is replaced by the current folder before the dialog shows,
// and the replacement stays in Directory even after a cancel.
TEST_F(FolderDialogTest, MissingStartFolderIsReplacedByTheCurrentFolderEvenOnCancel) {
    TFolderDialog dialog;
    dialog.Directory = dir_ / "gone";
    std::string startedAt;
    OnNextModalWindow([&](QWidget* window) {
        startedAt = qobject_cast<QFileDialog*>(window)->directory().absolutePath().toStdString();
        qobject_cast<QDialog*>(window)->reject();
    });
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(dialog.Directory, QDir::currentPath().toStdString());
    EXPECT_EQ(startedAt, QDir::currentPath().toStdString());
}

TEST_F(FolderDialogTest, CaptionBecomesTheWindowTitleOnlyWhenSet) {
    std::string ownTitle;
    {
        TFolderDialog dialog;
        OnNextModalWindow([&](QWidget* window) {
            ownTitle = window->windowTitle().toStdString();
            qobject_cast<QDialog*>(window)->reject();
        });
        dialog.Execute();
    }
    // Without a Caption the file dialog keeps its own title, which is not empty.
    EXPECT_NE(ownTitle, "");

    TFolderDialog dialog;
    dialog.Caption = "Select a rootdir for this user";
    std::string title;
    OnNextModalWindow([&](QWidget* window) {
        title = window->windowTitle().toStdString();
        qobject_cast<QDialog*>(window)->reject();
    });
    dialog.Execute();
    EXPECT_EQ(title, "Select a rootdir for this user");
}

TEST_F(FolderDialogTest, TitleIsShownInsideTheDialog) {
    TFolderDialog dialog;
    dialog.Title = "Root folder of the user";
    std::string shown;
    OnNextModalWindow([&](QWidget* window) {
        // The Title is expected in the dialog's "Look in" label.
        shown = qobject_cast<QFileDialog*>(window)->labelText(QFileDialog::LookIn).toStdString();
        qobject_cast<QDialog*>(window)->reject();
    });
    dialog.Execute();
    EXPECT_EQ(shown, "Root folder of the user");
}

TEST_F(FolderDialogTest, NoNewFolderButtonOnlyWhenAsked) {
    for (bool hide : {false, true}) {
        TFolderDialog dialog;
        if (hide) {
            dialog.Options = TFolderOptions{fdoNewDialogStyle, fdoNoNewFolderButton};
        }
        bool visible = false;
        OnNextModalWindow([&](QWidget* window) {
            auto* button = window->findChild<QToolButton*>("newFolderButton");
            // The button counts as offered only when it exists, is visible and is enabled.
            visible = button != nullptr && button->isVisible() && button->isEnabled();
            qobject_cast<QDialog*>(window)->reject();
        });
        dialog.Execute();
        EXPECT_EQ(visible, !hide) << "hide=" << hide;
    }
}

// An X of -40 is raised to 0 while a Y of 25 stays, so the frame's top left, decorations included,
// must be (0, 25).
TEST_F(FolderDialogTest, PlacedAtXYWithNegativeValuesRaisedToZero) {
    TFolderDialog dialog;
    dialog.DialogPosition = fdpXY;
    dialog.DialogX = -40;
    dialog.DialogY = 25;
    QPoint at;
    OnNextModalWindow([&](QWidget* window) {
        at = window->frameGeometry().topLeft();
        qobject_cast<QDialog*>(window)->reject();
    });
    dialog.Execute();
    EXPECT_EQ(at, QPoint(0, 25));
}

TEST_F(FolderDialogTest, PlacedInTheMiddleOfTheDesktop) {
    TFolderDialog dialog;
    dialog.DialogPosition = fdpScreenCenter;
    QRect frame;
    OnNextModalWindow([&](QWidget* window) {
        frame = window->frameGeometry();
        qobject_cast<QDialog*>(window)->reject();
    });
    dialog.Execute();
    const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
    // Integer division as in the dialog: a desktop 1920 wide and a frame 401 wide put the left
    // edge at 960 - 200 = 760. Only the virtual desktop's width and height count, not its offset.
    EXPECT_EQ(frame.left(), desktop.width() / 2 - frame.width() / 2);
    EXPECT_EQ(frame.top(), desktop.height() / 2 - frame.height() / 2);
}

}  // namespace
