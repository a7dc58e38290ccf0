#include "services/process_killer.h"
#include "services/signal_relay.h"

#include <QProcess>

namespace quorvel {

namespace {

const QString taskkillProgram = QStringLiteral("taskkill");
constexpr std::chrono::seconds taskkillLimit{15};

class TaskkillProcessKiller final : public ProcessKiller {
public:
    QCoro::Task<> endByImageName(QString imageName) override {
        QProcess taskkill;
        SignalRelay relay;
        relay.listen(&taskkill, &QProcess::finished);
        relay.listen(&taskkill, &QProcess::errorOccurred);
        taskkill.start(taskkillProgram, {QStringLiteral("/IM"), imageName, QStringLiteral("/F")});
        if (taskkill.state() != QProcess::NotRunning) {
            co_await relay.wait(taskkillLimit);
        }
    }
};

} // namespace

std::shared_ptr<ProcessKiller> platformProcessKiller() {
    return std::make_shared<TaskkillProcessKiller>();
}

} // namespace quorvel
