/*
 * Routes every information and error text to an installed sink or, when none is set, to a modal
 * box over the active window, titled with the application name.
 */
#include "Notifier.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <utility>

namespace {

TMessageSink& Sink() {
    // Created on first call and starts empty, so boxes are shown until a sink is installed.
    static TMessageSink sink;
    return sink;
}

void Present(TMessageKind kind, const std::string& text) {
    if (Sink()) {
        Sink()(kind, text);
        return;
    }
    QWidget* parent = QApplication::activeWindow();
    const QString body = QString::fromStdString(text);
    const QString title = QApplication::applicationName();
    if (kind == TMessageKind::mkError) {
        QMessageBox::critical(parent, title, body, QMessageBox::Ok);
    } else {
        QMessageBox::information(parent, title, body, QMessageBox::Ok);
    }
}

}  // namespace

void ShowMessage(const std::string& text) {
    Present(TMessageKind::mkInformation, text);
}

void ShowErrorMessage(const std::string& text) {
    Present(TMessageKind::mkError, text);
}

TMessageSink SetMessageSink(TMessageSink sink) {
    // std::exchange stores the new sink and hands back the old one, so a caller can restore it
    // later.
    return std::exchange(Sink(), std::move(sink));
}
