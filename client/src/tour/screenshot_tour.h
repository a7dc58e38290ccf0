#pragma once

// The demo's walk through the home screen's states on a machine without a person in front of
// it: waits for the start-up sequence and the address before connecting, takes a picture while
// disconnected, presses the connection control, takes one while connecting and one when
// connected and traffic has flowed; then runs the route test and both speed tests and takes the
// drawer (top and scrolled to the results), the settings sheet, the application picker with a
// search typed and the connections view; then quits. Each picture is a PNG of the window in the
// given folder; its path is printed on standard output. When the connection is not confirmed in
// time (no connected picture then) or no traffic figures arrive while connected, the walk goes on
// to the end and then reports that it failed.

#include "app/client_application.h"

#include <QCoro/QCoroTask>
#include <QQuickItem>
#include <QString>
#include <chrono>
#include <functional>

namespace quorvel {

class ScreenshotTour {
public:
    ScreenshotTour(ClientApplication& client, QString folder);

    // Runs the walk; false when a state was not reached in time (the pictures so far are kept).
    QCoro::Task<bool> run();

private:
    QCoro::Task<bool> waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit);
    bool capture(const QString& name);
    // The drawer after the tests, the settings sheet, the picker and the connections view.
    QCoro::Task<bool> captureScreens();
    QCoro::Task<bool> captureConnections();
    QQuickItem* findItem(const QString& name) const;

    ClientApplication& client_;
    QString folder_;
};

} // namespace quorvel
