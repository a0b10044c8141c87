// Helpers shared by the editor's tests: the application object and the
// message boxes read as texts. Temporary folders, the private platform folder
// and file texts are those of every suite (TempDir.h).
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "Notifier.h"
#include "TempDir.h"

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

void MakeDirectory(const std::string& path);
