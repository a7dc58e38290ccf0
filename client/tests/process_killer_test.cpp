// The POSIX stand-in for `taskkill /IM <name> /F`: it ends this user's processes whose executable
// carries the name, and leaves every other process alone. The processes are copies of `sleep`
// under names no other program uses.

#include "run_task.h"
#include "services/process_killer.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr int exitWaitMs = 10000;

// A copy of `sleep` with a name unique to this run, started to sleep for a while.
QString copyOfSleep(const QTemporaryDir& dir, const QString& name) {
    const QString target = dir.filePath(name);
    if (!QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), target)) {
        qFatal("cannot copy sleep");
    }
    return target;
}

} // namespace

class ProcessKillerTest : public QObject {
    Q_OBJECT

private slots:
    void endsOnlyProcessesWithThatExecutableName() {
#ifdef Q_OS_WIN
        QSKIP("taskkill ends processes on Windows");
#endif
        QTemporaryDir dir;
        const QString unique =
            QStringLiteral("qv_probe_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        QProcess target;
        target.start(copyOfSleep(dir, unique), {QStringLiteral("60")});
        QProcess bystander;
        bystander.start(copyOfSleep(dir, unique + QStringLiteral("_other")), {QStringLiteral("60")});
        QVERIFY(target.waitForStarted());
        QVERIFY(bystander.waitForStarted());

        runTask(platformProcessKiller()->endByImageName(unique));

        QVERIFY(target.waitForFinished(exitWaitMs));
        QCOMPARE(target.exitStatus(), QProcess::CrashExit);
        QCOMPARE(bystander.state(), QProcess::Running);
        bystander.kill();
        bystander.waitForFinished(exitWaitMs);
    }

    void unknownNameEndsNothingAndNeverFails() {
        runTask(platformProcessKiller()->endByImageName(QStringLiteral("qv_no_such_program.exe")));
    }
};

QTEST_GUILESS_MAIN(ProcessKillerTest)
#include "process_killer_test.moc"
