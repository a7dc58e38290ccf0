#pragma once

// A scripted stand-in for the backend executable: a copy of the stub program
// (fake_backend_stub.cpp) in a temporary folder, with its script in files beside it. Every run
// appends its arguments to a log. Started with "serve" it stays alive like a
// daemon (without listening: the test's `FakeDaemon` plays that part); otherwise it prints the
// standard output and standard error the test has set and exits.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

namespace quorvel::testing {

class FakeDaemon;

class FakeBackendProgram {
public:
    FakeBackendProgram();

    QString path() const;
    // The arguments of every run so far, one line per run, words joined by spaces.
    QStringList runs() const;
    QStringList serveRuns() const;
    QStringList oneShotRuns() const;

    void setStdout(const QByteArray& bytes);
    void setStderr(const QByteArray& bytes);
    // Makes every one-shot run wait this long (in the run's own process) instead of
    // answering.
    void setOneShotDelay(int seconds);
    // The process ids of the one-shot runs so far, in order.
    QList<qint64> oneShotPids() const;
    // The process ids of the "serve" runs so far, in order.
    QList<qint64> servePids() const;

    // Makes `daemon` listen as soon as a "serve" run shows up in the log, as a real daemon would.
    void listenWhenServed(FakeDaemon& daemon);

private:
    void write(const QString& name, const QByteArray& bytes);
    QList<qint64> pidsIn(const QString& name) const;

    QTemporaryDir dir_;
    QTimer serveWatch_;
};

} // namespace quorvel::testing
