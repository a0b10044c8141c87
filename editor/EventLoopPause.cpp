#include "EventLoopPause.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <thread>

void PauseWithEvents(uint32_t ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(ms), &loop, &QEventLoop::quit);
    loop.exec();
    // A quitting application ends every event loop at once; sleep out the
    // rest so that a caller polling in a loop does not spin meanwhile.
    const qint64 left = static_cast<qint64>(ms) - elapsed.elapsed();
    if (left > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
    }
}
