#include "fake_backend_program.h"

#include "fake_daemon.h"
#include "services/backend_service.h"

#include <QFile>
#include <QRegularExpression>

namespace quorvel::testing {

namespace {

constexpr int serveWatchIntervalMs = 10;
// The name the service looks for beside the client.
const QString programName = backendExecutableName;
const QString runsLog = QStringLiteral("runs.log");
const QString serveWord = QStringLiteral("serve");

} // namespace

FakeBackendProgram::FakeBackendProgram() {
    // The stub reads its script from the files beside its copy (see fake_backend_stub.cpp).
    if (!QFile::copy(QStringLiteral(QUORVEL_FAKE_BACKEND_STUB), path())) {
        qFatal("cannot copy the fake backend program to %s", qPrintable(path()));
    }
    serveWatch_.setInterval(serveWatchIntervalMs);
}

QString FakeBackendProgram::path() const {
    return dir_.filePath(programName);
}

QStringList FakeBackendProgram::runs() const {
    QFile log(dir_.filePath(runsLog));
    if (!log.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

QStringList FakeBackendProgram::serveRuns() const {
    return runs().filter(QRegularExpression(QStringLiteral("^serve( |$)")));
}

QStringList FakeBackendProgram::oneShotRuns() const {
    QStringList all = runs();
    all.removeIf([](const QString& run) { return run.startsWith(serveWord); });
    return all;
}

void FakeBackendProgram::setStdout(const QByteArray& bytes) {
    write(QStringLiteral("stdout"), bytes);
}

void FakeBackendProgram::setStderr(const QByteArray& bytes) {
    write(QStringLiteral("stderr"), bytes);
}

void FakeBackendProgram::setOneShotDelay(int seconds) {
    write(QStringLiteral("delay"), QByteArray::number(seconds));
}

QList<qint64> FakeBackendProgram::oneShotPids() const {
    return pidsIn(QStringLiteral("pids"));
}

QList<qint64> FakeBackendProgram::servePids() const {
    return pidsIn(QStringLiteral("serve_pids"));
}

QList<qint64> FakeBackendProgram::pidsIn(const QString& name) const {
    QFile log(dir_.filePath(name));
    QList<qint64> pids;
    if (log.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : log.readAll().split('\n')) {
            if (!line.isEmpty()) {
                pids.append(line.toLongLong());
            }
        }
    }
    return pids;
}

void FakeBackendProgram::listenWhenServed(FakeDaemon& daemon) {
    QObject::disconnect(&serveWatch_, nullptr, nullptr, nullptr);
    const auto servedBefore = serveRuns().size();
    QObject::connect(&serveWatch_, &QTimer::timeout, [this, &daemon, servedBefore] {
        if (serveRuns().size() > servedBefore) {
            serveWatch_.stop();
            daemon.listen();
        }
    });
    serveWatch_.start();
}

void FakeBackendProgram::write(const QString& name, const QByteArray& bytes) {
    QFile file(dir_.filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write the fake backend's file %s", qPrintable(file.fileName()));
    }
}

} // namespace quorvel::testing
