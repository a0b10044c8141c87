/*
 * Waits `ms` milliseconds inside a local event loop, stopped by a single-shot timer attached to
 * that loop. The flag tells a real timeout apart from the loop ending for another reason.
 */
#include "EventLoopPause.h"

#include <QEventLoop>
#include <QTimer>
#include <chrono>

bool PauseWithEvents(uint32_t ms) {
    QEventLoop loop;
    bool elapsed = false;
    QTimer::singleShot(std::chrono::milliseconds(ms), &loop, [&] {
        elapsed = true;
        loop.quit();
    });
    loop.exec();
    return elapsed;
}
