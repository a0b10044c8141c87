// Helpers shared by the editor's tests: the application object, the message
// boxes read as texts, temporary folders and a private platform directory.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "Notifier.h"

// Creates the application once per process (offscreen unless told otherwise).
void EnsureApplication();

// Runs `act` on the first modal window that opens from now on, from inside its
// event loop. If none opens within a few seconds every modal window is closed,
// so a test fails instead of hanging.
void OnNextModalWindow(std::function<void(QWidget* window)> act);

// Collects the texts of the message boxes shown while it lives.
class TMessageRecorder {
  public:
    TMessageRecorder();
    ~TMessageRecorder();
    TMessageRecorder(const TMessageRecorder&) = delete;
    TMessageRecorder& operator=(const TMessageRecorder&) = delete;

    std::vector<std::string> Messages;  // information boxes
    std::vector<std::string> Errors;    // error boxes
    std::vector<std::string> All() const;

  private:
    TMessageSink previous_;
};

// A fresh folder under the system's temporary folder, removed with its content.
class TTempDir {
  public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Points QUAYLON_PLATFORM_DIR at a fresh folder for the scope's life.
class TPlatformScope {
  public:
    TPlatformScope();
    ~TPlatformScope();
    const std::string& Path() const { return dir_.Path(); }

  private:
    TTempDir dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
void MakeDirectory(const std::string& path);
