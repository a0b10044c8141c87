// Every message box of the editor goes through here, so that a test (or any
// non-interactive caller) can read the texts instead of blocking on a modal box.
#pragma once

#include <functional>
#include <string>

// How a message is presented: an information box with an OK button, or the
// error box that shows the text of a failed operation.
enum class TMessageKind { mkInformation, mkError };

using TMessageSink = std::function<void(TMessageKind kind, const std::string& text)>;

// Shows an information box with an OK button (modal), or hands the text to the sink.
void ShowMessage(const std::string& text);

// Shows the text of an error that ended an operation (the default error handler's box).
void ShowErrorMessage(const std::string& text);

// Installs a sink that receives the texts in place of the boxes; an empty sink
// restores the boxes. Returns the previous sink.
TMessageSink SetMessageSink(TMessageSink sink);
