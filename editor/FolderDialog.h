// Folder browse dialog: lets the user pick a folder, starting at a given one,
// and hands back its path. Adds a choice of screen position and a window caption.
#pragma once

#include <QObject>
#include <cstdint>
#include <initializer_list>
#include <string>

enum TOptions {
    fdoBrowseForComputer,
    fdoBrowseForPrinter,
    fdoDontgoBelowDomain,
    fdoReturnFSAncestors,
    fdoReturnOnlyFSDirs,
    fdoStatusText,
    fdoNewDialogStyle,
    fdoNoNewFolderButton,
    fdoEditBox,
};

// A set of TOptions.
class TFolderOptions {
  public:
    TFolderOptions() = default;
    TFolderOptions(std::initializer_list<TOptions> members) {
        for (TOptions m : members) {
            Include(m);
        }
    }
    bool Contains(TOptions m) const { return (bits_ & Bit(m)) != 0; }
    void Include(TOptions m) { bits_ |= Bit(m); }
    void Exclude(TOptions m) { bits_ &= ~Bit(m); }
    bool operator==(const TFolderOptions&) const = default;

  private:
    static unsigned Bit(TOptions m) { return 1u << static_cast<unsigned>(m); }
    unsigned bits_ = 0;
};

// The browse flags word of a set of options (the values the browse-for-folder
// interface defines; kept so that callers and tests speak the same flags).
uint32_t BrowseFlags(const TFolderOptions& options);

// fdpDefault centres the dialog over the window of its owner (where the
// system puts it when it has no owner window).
enum TDialogPosition { fdpDefault, fdpScreenCenter, fdpXY };

class TFolderDialog : public QObject {
  public:
    // The owner frees the dialog unless the caller does first; a widget owner
    // also becomes the dialog window's parent.
    explicit TFolderDialog(QObject* owner = nullptr);

    // Window title; empty keeps the dialog's own title.
    std::string Caption;
    // Text shown inside the dialog above the folder view.
    std::string Title;
    // Folder selected at start; after a confirmed choice, the chosen folder.
    std::string Directory;
    TFolderOptions Options{fdoNewDialogStyle};
    TDialogPosition DialogPosition = fdpDefault;
    int32_t DialogX = 0;
    int32_t DialogY = 0;

    // Icon index of the chosen item. There is no system image list here, so a
    // confirmed choice sets it to 0.
    int32_t ImageIndex() const { return imageIndex_; }

    // "major.minor.release.build"; writing it has no effect.
    std::string Version() const;
    void SetVersion(const std::string&) {}

    // Shows the dialog modally; true when the user confirmed an existing folder.
    bool Execute();

  private:
    int32_t imageIndex_ = 0;
};
