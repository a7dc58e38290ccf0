#include "services/process_killer.h"

#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace quorvel {

namespace {

const QString processTable = QStringLiteral("/proc");
// The kernel appends this to the link of an executable that was removed after it started.
const QString deletedSuffix = QStringLiteral(" (deleted)");

bool ownedByCurrentUser(const QString& processDir) {
    struct stat info {};
    return ::stat(QFile::encodeName(processDir).constData(), &info) == 0 && info.st_uid == ::geteuid();
}

QString executableName(const QString& processDir) {
    QString target = QFileInfo(processDir + QStringLiteral("/exe")).symLinkTarget();
    if (target.endsWith(deletedSuffix)) {
        target.chop(deletedSuffix.size());
    }
    return QFileInfo(target).fileName();
}

class PosixProcessKiller final : public ProcessKiller {
public:
    QCoro::Task<> endByImageName(QString imageName) override {
        const pid_t self = ::getpid();
        const QStringList entries = QDir(processTable).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& entry : entries) {
            bool numeric = false;
            const pid_t pid = entry.toInt(&numeric);
            if (!numeric || pid == self) {
                continue;
            }
            const QString processDir = processTable + u'/' + entry;
            if (ownedByCurrentUser(processDir) && executableName(processDir) == imageName) {
                // The forced end, as `taskkill /F` does it; a process gone meanwhile is fine.
                ::kill(pid, SIGKILL);
            }
        }
        co_return;
    }
};

} // namespace

std::shared_ptr<ProcessKiller> platformProcessKiller() {
    return std::make_shared<PosixProcessKiller>();
}

} // namespace quorvel
