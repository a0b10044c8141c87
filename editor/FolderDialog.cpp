/*
 * Folder picker built on Qt's widget-based file dialog in directory mode. Execute sets the dialog
 * up from the public fields and installs a TPlacer filter, which moves the window once, on its
 * first Show. When the user accepts, the cleaned path of the chosen folder is stored back in
 * Directory. BrowseFlags ORs option bits through a fixed table, and Version unpacks a packed
 * constant into dotted numbers.
 */
#include "FolderDialog.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QToolButton>
#include <algorithm>
#include <exception>

namespace {

// Version 1.1.0.1, one byte per number, major in the most significant byte.
constexpr uint32_t kPackedVersion = 0x01010001;

// Pairs one option with its bit in the browse flags word.
struct TFlagOfOption {
    TOptions option;
    uint32_t flag;
};

constexpr TFlagOfOption kFlags[] = {
    {fdoBrowseForComputer, 0x1000}, {fdoBrowseForPrinter, 0x2000},  {fdoDontgoBelowDomain, 0x0002},
    {fdoReturnFSAncestors, 0x0008}, {fdoReturnOnlyFSDirs, 0x0001},  {fdoStatusText, 0x0004},
    {fdoNewDialogStyle, 0x0040},    {fdoNoNewFolderButton, 0x0200}, {fdoEditBox, 0x0010},
};

// An empty path gives false without asking the file system; otherwise the result is true only for
// an existing directory.
bool IsDirectory(const std::string& path) {
    return !path.empty() && QFileInfo(QString::fromStdString(path)).isDir();
}

// Places the dialog once it is shown, the moment its final size is known.
class TPlacer : public QObject {
  public:
    TPlacer(const TFolderDialog& owner, QWidget* window) : owner_(owner), window_(window) {}

    // Always returns false, so the Show event still reaches the dialog. placed_ limits the move to
    // the first Show.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Show && !placed_) {
            placed_ = true;
            Place();
        }
        return false;
    }

  private:
    void Place() {
        QPoint target = window_->frameGeometry().topLeft();
        QWidget* ownerWindow = window_->parentWidget();
        // With fdpDefault and no owner window, the target stays where Qt put the dialog.
        if (owner_.DialogPosition == fdpDefault && ownerWindow != nullptr) {
            // Over the window it belongs to, where the user's eyes are.
            QRect frame = window_->frameGeometry();
            frame.moveCenter(ownerWindow->window()->frameGeometry().center());
            target = frame.topLeft();
        } else if (owner_.DialogPosition == fdpScreenCenter) {
            // The whole desktop (all screens together) measured from its origin.
            QScreen* screen = QGuiApplication::primaryScreen();
            // Centres on the width and height of the virtual desktop, measured from (0,0). For
            // example, a 3840x1080 desktop and a 600x400 frame give (1620, 340). With no primary
            // screen, the empty rectangle gives negative half sizes.
            const QRect desktop = screen != nullptr ? screen->virtualGeometry() : QRect();
            const QSize size = window_->frameGeometry().size();
            target = QPoint(desktop.width() / 2 - size.width() / 2,
                            desktop.height() / 2 - size.height() / 2);
        } else if (owner_.DialogPosition == fdpXY) {
            // Negative coordinates are clamped to 0.
            target = QPoint(std::max(0, owner_.DialogX), std::max(0, owner_.DialogY));
        }
        window_->move(target);
    }

    const TFolderDialog& owner_;
    QWidget* window_;
    bool placed_ = false;
};

}  // namespace

// ORs the flag of every option that is in the set. For example, {fdoNewDialogStyle,
// fdoNoNewFolderButton} gives 0x0040 | 0x0200 = 0x0240.
uint32_t BrowseFlags(const TFolderOptions& options) {
    uint32_t flags = 0;
    for (const TFlagOfOption& f : kFlags) {
        if (options.Contains(f.option)) {
            flags |= f.flag;
        }
    }
    return flags;
}

TFolderDialog::TFolderDialog(QObject* owner) : QObject(owner) {
    // Until changed, the dialog starts in the process's current directory.
    Directory = QDir::currentPath().toStdString();
}

// Each byte of the packed constant becomes one dotted number, most significant byte first.
std::string TFolderDialog::Version() const {
    return std::to_string((kPackedVersion >> 24) & 0xFF) + "." +
           std::to_string((kPackedVersion >> 16) & 0xFF) + "." +
           std::to_string((kPackedVersion >> 8) & 0xFF) + "." +
           std::to_string(kPackedVersion & 0xFF);
}

bool TFolderDialog::Execute() {
    // Only a widget owner supplies a parent window. With a plain QObject owner, the dialog has no
    // parent, and fdpDefault leaves it where Qt places it.
    QWidget* ownerWidget = qobject_cast<QWidget*>(parent());
    QWidget* parentWindow = ownerWidget != nullptr ? ownerWidget->window() : nullptr;

    // A start folder that is gone is replaced for good, even if the user cancels.
    if (!IsDirectory(Directory)) {
        Directory = QDir::currentPath().toStdString();
    }

    try {
        QFileDialog dialog(parentWindow);
        // The widget-based dialog is the one that has named child widgets for the findChild calls
        // below to find.
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setDirectory(QString::fromStdString(Directory));
        if (!Caption.empty()) {
            dialog.setWindowTitle(QString::fromStdString(Caption));
        }
        if (!Title.empty()) {
            dialog.setLabelText(QFileDialog::LookIn, QString::fromStdString(Title));
        }
        if (Options.Contains(fdoNoNewFolderButton)) {
            // Read-only also removes the "New Folder" entry of the context menu.
            dialog.setOption(QFileDialog::ReadOnly, true);
            // Each child is looked up by object name; if one is not found, that step is skipped.
            if (auto* button = dialog.findChild<QToolButton*>("newFolderButton")) {
                button->hide();
            }
        }
        if (!Options.Contains(fdoEditBox)) {
            // The folder is picked in the view; no name is typed.
            if (auto* edit = dialog.findChild<QLineEdit*>("fileNameEdit")) {
                edit->hide();
            }
            if (auto* label = dialog.findChild<QLabel*>("fileNameLabel")) {
                label->hide();
            }
        }
        // The filter object lives on the stack until the try block ends, so it covers the whole
        // run of exec.
        TPlacer placer(*this, &dialog);
        dialog.installEventFilter(&placer);

        if (dialog.exec() != QDialog::Accepted) {
            return false;
        }
        const QStringList chosen = dialog.selectedFiles();
        if (chosen.isEmpty()) {
            return false;
        }
        // cleanPath removes duplicate separators and "." and ".." parts. The result is checked
        // again because the selection is not necessarily an existing folder.
        const std::string path = QDir::cleanPath(chosen.first()).toStdString();
        if (!IsDirectory(path)) {
            return false;
        }
        Directory = path;
        // Each confirmed choice resets the icon index to 0.
        imageIndex_ = 0;
        return true;
    } catch (const std::exception&) {
        // A failure inside the dialog counts as a cancel.
        return false;
    }
}
