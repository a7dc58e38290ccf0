// Ending processes by image name: on Windows the real `taskkill /IM <name> /F`, elsewhere its
// stand-in, which ends this user's processes whose executable carries the name. Either way only
// processes of that image end. The processes are copies of the tests' stub program under names no
// other program uses, started as a "daemon" that waits for minutes.

#include "run_task.h"
#include "services/process_killer.h"
#include "test_processes.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr int exitWaitMs = 20000;

#ifdef Q_OS_WIN
const QString executableSuffix = QStringLiteral(".exe");
#else
const QString executableSuffix = QString();
#endif

// A copy of the stub program named `imageName`, started to wait for minutes.
void startCopy(QProcess& process, const QTemporaryDir& dir, const QString& imageName) {
    const QString target = dir.filePath(imageName);
    if (!QFile::copy(QStringLiteral(QUORVEL_FAKE_BACKEND_STUB), target)) {
        qFatal("cannot copy the stub program");
    }
    process.start(target, {QStringLiteral("serve")});
}

// How many runs the copies have noted in their shared log so far.
int runsNoted(const QTemporaryDir& dir) {
    QFile log(dir.filePath(QStringLiteral("runs.log")));
    return log.open(QIODevice::ReadOnly) ? static_cast<int>(log.readAll().count('\n')) : 0;
}

} // namespace

class ProcessKillerTest : public QObject {
    Q_OBJECT

private slots:
    void endsOnlyProcessesWithThatImageName() {
        QTemporaryDir dir;
        const QString unique =
            QStringLiteral("qv_probe_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        const QString imageName = unique + executableSuffix;
        QProcess target;
        startCopy(target, dir, imageName);
        QProcess bystander;
        startCopy(bystander, dir, unique + QStringLiteral("_other") + executableSuffix);
        QVERIFY(target.waitForStarted());
        QVERIFY(bystander.waitForStarted());
        // Both have begun to run their own code (each notes its run beside it): under Wine a
        // process that was just created may not carry its image name yet.
        QTRY_COMPARE_WITH_TIMEOUT(runsNoted(dir), 2, exitWaitMs);

        const qint64 targetId = target.processId();

        runTask(platformProcessKiller()->endByImageName(imageName));

        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(targetId), exitWaitMs);
        QVERIFY(processRuns(bystander.processId()));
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
