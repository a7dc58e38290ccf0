#include "services/backend_service.h"

#include "command_budgets.h"
#include "models/json_members.h"
#include "services/signal_relay.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QStringDecoder>
#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace quorvel {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr milliseconds requestConnectLimit = 2s;
constexpr milliseconds pingConnectLimit = 500ms;
constexpr milliseconds pingReplyLimit = 700ms;
constexpr int daemonStartPings = 30;
constexpr milliseconds daemonStartPingPause = 120ms;
// The elevated-start task's daemon comes up through the scheduler, which takes longer than a
// child of ours: it gets this many pings, the same pause apart.
constexpr int taskStartPings = 100;
// Its logon start holds a whole connect (the route proof included): waited for this long at most.
constexpr int logonStartPings = 60;
constexpr milliseconds logonStartPingPause = 500ms;
// A daemon asked to quit replies at once and ends right after; its port is looked at this often,
// this many times, before it counts as still there.
constexpr milliseconds quitReplyLimit = 2s;
constexpr int quitPings = 25;
constexpr milliseconds quitPingPause = 120ms;
// How long a one-shot run that outlived its limit, or a stopped daemon, gets to go away.
constexpr milliseconds killedProcessLimit = 2s;

const QString serveArgument = QStringLiteral("serve");
const QString pingCommand = QStringLiteral("ping");
const QString quitCommand = QStringLiteral("quit");
const QString statusCommand = QStringLiteral("status");
const QString directAddressCommand = QStringLiteral("direct-address");
const QString getConfigCommand = QStringLiteral("get-config");
const QString saveConfigCommand = QStringLiteral("save-config");
const QString connectCommand = QStringLiteral("connect");
const QString disconnectCommand = QStringLiteral("disconnect");
const QString installRuntimeCommand = QStringLiteral("install-runtime");
const QString updateRuntimeCommand = QStringLiteral("update-runtime");
const QString listAppsCommand = QStringLiteral("list-apps");
const QString speedtestCommand = QStringLiteral("speedtest");
const QString routeTestCommand = QStringLiteral("route-test");
const QString connectionsCommand = QStringLiteral("connections");

const QString missingExecutableMessage = QStringLiteral("Не найден quorvel_backend.exe");
const QString daemonSilentMessage = QStringLiteral("Backend daemon не отвечает после запуска");
const QString startFailedPrefix = QStringLiteral("Не удалось запустить backend: ");
const QString malformedReplyMessage = QStringLiteral("Backend вернул некорректный ответ");
const QString socketFailedPrefix = QStringLiteral("Не удалось связаться с backend: ");
const QString noReplyMessage = QStringLiteral("Backend не вернул ответ");
const QString backendErrorMessage = QStringLiteral("Ошибка backend");
const QString operationTimeoutMessage = QStringLiteral("Превышено время ожидания операции");
// Put by the backend between a failure and its cause.
const QString causeMarker = QStringLiteral(" Причина: ");

// g++ 12 mishandles some awaits: the array behind a braced list inside a `co_await` expression
// ("array used as initializer"), and an awaited task used directly as a condition or returned at
// once (the caller's frame is resumed after it is gone). So every awaited result is put in a
// variable first, and command words too.

// Commands that change the tunnel or its files. One of them that ran out of time may still be
// running in the backend (a connect half done, a download under way), and a second run would
// start it over: it is never sent again, neither to a restarted daemon nor as a one-shot run.
const QStringList commandsNeverResent = {connectCommand, installRuntimeCommand, updateRuntimeCommand,
                                         saveConfigCommand};

// Counts a command as in flight for as long as it lives.
class InFlight {
public:
    explicit InFlight(int& count) : count_(count) { ++count_; }
    ~InFlight() { --count_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    int& count_;
};

struct LocalizedError {
    enum class Test { lowerCaseContains, contains, lowerCaseContainsBoth };
    Test test;
    QString token;
    QString secondToken;
    QString message;
};

// The first matching row gives the whole new message.
const std::array localizedErrors = {
    LocalizedError{
        LocalizedError::Test::lowerCaseContains, QStringLiteral("timeout"), {}, operationTimeoutMessage},
    LocalizedError{LocalizedError::Test::lowerCaseContains,
                   QStringLiteral("future not completed"),
                   {},
                   operationTimeoutMessage},
    LocalizedError{LocalizedError::Test::contains,
                   QStringLiteral("XRAY_SOCKS_NOT_READY"),
                   {},
                   QStringLiteral("sing-box запустился, но локальный порт не отвечает")},
    LocalizedError{LocalizedError::Test::contains,
                   QStringLiteral("XRAY_ROUTE_NOT_WORKING"),
                   {},
                   QStringLiteral("Маршрут через VPN не отвечает. Проверьте VLESS-ссылку или доступность "
                                  "VPN-сервера.")},
    LocalizedError{LocalizedError::Test::contains,
                   QStringLiteral("SING_BOX_PROXY_NOT_READY"),
                   {},
                   QStringLiteral("sing-box запустился, но локальный proxy-порт не отвечает")},
    LocalizedError{
        LocalizedError::Test::contains,
        QStringLiteral("VPN_ROUTE_NOT_VERIFIED"),
        {},
        QStringLiteral("VPN запустился, но системный маршрут не подтвердился. Проверьте сервер или "
                       "права администратора.")},
    LocalizedError{
        LocalizedError::Test::contains,
        QStringLiteral("SYSTEM_ROUTE_NOT_TUN"),
        {},
        QStringLiteral("VPN запущен, но Windows всё ещё идёт мимо TUN. Перезапустите приложение от "
                       "имени администратора.")},
    LocalizedError{LocalizedError::Test::lowerCaseContainsBoth, QStringLiteral("connection"),
                   QStringLiteral("failed"), QStringLiteral("Не удалось установить соединение")},
};

QString timeoutMessage(seconds limit) {
    return QStringLiteral("Превышено время ожидания backend (%1 сек)").arg(limit.count());
}

milliseconds remainingOf(const QDeadlineTimer& deadline) {
    return milliseconds(deadline.remainingTime());
}

// The request line: "cmd" then "args", compact, with a line feed.
QByteArray requestLine(const QStringList& words) {
    return "{\"cmd\":" + jsonStringLiteral(words.value(0)) + ",\"args\":" + jsonStringArray(words.mid(1)) +
           "}\n";
}

// The backend is a console program. Qt asks for no console window only while the client itself has
// no console, so the flag is set here whatever the client was started from: no window flashes up
// for the daemon or for a one-shot command.
void startWithoutConsoleWindow(QProcess& process) {
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#else
    Q_UNUSED(process);
#endif
}

// Opens a connection to the daemon's port on 127.0.0.1 within `limit`.
QCoro::Task<ClientResult<void>> openConnection(QTcpSocket& socket, quint16 port, milliseconds limit) {
    SignalRelay relay;
    relay.listen(&socket, &QTcpSocket::connected);
    relay.listen(&socket, &QTcpSocket::errorOccurred);
    const QDeadlineTimer deadline(limit);
    // The daemon is on this machine: no proxy of the application or the system stands between.
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    while (socket.state() != QAbstractSocket::ConnectedState) {
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            co_return failWith(ClientFailure::of(ClientFailure::Kind::socket, socket.errorString()));
        }
        if (deadline.hasExpired()) {
            socket.abort();
            co_return failWith(
                ClientFailure::of(ClientFailure::Kind::timeout, QStringLiteral("connect timeout")));
        }
        co_await relay.wait(remainingOf(deadline));
    }
    co_return ClientResult<void>{};
}

// Reads the first line the peer writes, without its line end, within `limit`. A stream that
// ends after some bytes without a line feed gives those bytes; one that ends with none is an
// internal error (the daemon closes without a reply only on a request it cannot read).
QCoro::Task<ClientResult<QByteArray>> readFirstLine(QTcpSocket& socket, milliseconds limit) {
    SignalRelay relay;
    relay.listen(&socket, &QTcpSocket::readyRead);
    relay.listen(&socket, &QTcpSocket::disconnected);
    relay.listen(&socket, &QTcpSocket::errorOccurred);
    const QDeadlineTimer deadline(limit);
    while (!socket.canReadLine()) {
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            const QByteArray rest = socket.readAll();
            if (!rest.isEmpty()) {
                co_return rest;
            }
            if (socket.error() != QAbstractSocket::RemoteHostClosedError) {
                co_return failWith(ClientFailure::of(ClientFailure::Kind::socket, socket.errorString()));
            }
            co_return failWith(
                ClientFailure::internal(QStringLiteral("the reply ended before a line arrived")));
        }
        if (deadline.hasExpired()) {
            co_return failWith(
                ClientFailure::of(ClientFailure::Kind::timeout, QStringLiteral("reply timeout")));
        }
        co_await relay.wait(remainingOf(deadline));
    }
    QByteArray line = socket.readLine();
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    co_return line;
}

// Decodes one reply text as JSON. Text that is not JSON is a malformed reply; JSON that is not
// an object is an internal error. Wrapping the text in brackets lets the JSON reader, which
// takes only arrays and objects at the top, see a bare string or number as valid JSON too.
ClientResult<QJsonObject> decodeReply(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson("[" + text.toUtf8() + "]", &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1) {
        return failWith(ClientFailure::of(ClientFailure::Kind::malformed,
                                          QStringLiteral("reply is not valid JSON: ") + error.errorString()));
    }
    const QJsonValue value = document.array().first();
    if (!value.isObject()) {
        return failWith(ClientFailure::internal(QStringLiteral("reply is not a JSON object")));
    }
    return value.toObject();
}

// The daemon's reply line, which must be strict UTF-8.
ClientResult<QJsonObject> decodeDaemonLine(const QByteArray& line) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(line);
    if (decoder.hasError()) {
        return failWith(
            ClientFailure::of(ClientFailure::Kind::malformed, QStringLiteral("reply is not valid UTF-8")));
    }
    return decodeReply(text);
}

// Sends one request line on an open connection and decodes the reply line that comes within
// `limit`.
QCoro::Task<ClientResult<QJsonObject>> exchangeLine(QTcpSocket& socket, const QStringList& words,
                                                    milliseconds limit) {
    socket.write(requestLine(words));
    socket.flush();
    const auto line = co_await readFirstLine(socket, limit);
    if (!line) {
        co_return failWith(line.error());
    }
    co_return decodeDaemonLine(*line);
}

bool saysOk(const ClientResult<QJsonObject>& reply) {
    return reply && reply->value(QStringLiteral("ok")) == QJsonValue(true);
}

// The one-shot output as text. The backend writes UTF-8 on every system, so it is read as
// UTF-8 on Windows too, never in the ANSI code page (which would garble every Russian message).
QString decodeProcessOutput(const QByteArray& bytes) {
    return QString::fromUtf8(bytes);
}

// The failure of the one-shot road as the caller sees it.
ClientFailure translateDirectFailure(const ClientFailure& failure, seconds limit) {
    switch (failure.kind()) {
    case ClientFailure::Kind::timeout:
        return ClientFailure::ordinary(timeoutMessage(limit));
    case ClientFailure::Kind::startFailed:
        return ClientFailure::ordinary(startFailedPrefix + failure.message());
    case ClientFailure::Kind::malformed:
        return ClientFailure::ordinary(malformedReplyMessage);
    case ClientFailure::Kind::socket:
        return ClientFailure::ordinary(socketFailedPrefix + failure.message());
    case ClientFailure::Kind::internal:
        return failure;
    case ClientFailure::Kind::ordinary:
        break;
    }
    return ClientFailure::ordinary(BackendService::_localizeError(failure.text()));
}

// Waits until `process` has ended, failed to start, or `limit` has passed; true when it ended.
QCoro::Task<bool> waitForExit(QProcess& process, milliseconds limit) {
    SignalRelay relay;
    relay.listen(&process, &QProcess::finished);
    relay.listen(&process, &QProcess::errorOccurred);
    const QDeadlineTimer deadline(limit);
    while (process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            co_return false;
        }
        co_await relay.wait(remainingOf(deadline));
    }
    co_return true;
}

} // namespace

QString BackendService::Settings::defaultDevelopmentExecutable() {
    return QStringLiteral(QUORVEL_DEVELOPMENT_BACKEND_PATH);
}

BackendService::BackendService() : BackendService(Settings()) {}

BackendService::BackendService(Settings settings) : settings_(std::move(settings)) {}

BackendService::~BackendService() {
    if (daemon_ && daemon_->state() != QProcess::NotRunning) {
        daemon_->kill();
        daemon_->waitForFinished(static_cast<int>(killedProcessLimit.count()));
    }
}

seconds BackendService::_replyLimit(const QString& command) {
    return command_budgets::client_limit(command_budgets::budget_of(command.toStdString()));
}

bool BackendService::_mayResend(const QString& command) {
    return !commandsNeverResent.contains(command);
}

milliseconds BackendService::scaledReplyLimit(const QString& command) const {
    const auto limit = milliseconds(_replyLimit(command));
    return milliseconds(
        static_cast<milliseconds::rep>(static_cast<double>(limit.count()) * settings_.replyLimitScale));
}

ClientResult<QString> BackendService::_resolveBackendExecutable() const {
    const QString besideClient = settings_.besideClientExecutable.isEmpty()
                                     ? QCoreApplication::applicationDirPath() + u'/' + backendExecutableName
                                     : settings_.besideClientExecutable;
    for (const QString& candidate : {besideClient, settings_.developmentExecutable}) {
        if (!candidate.isEmpty() && QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return failWith(ClientFailure::ordinary(missingExecutableMessage));
}

QCoro::Task<ClientResult<QJsonObject>> BackendService::_runJson(QStringList words) {
    const InFlight counted(commandsInFlight_);
    const seconds limit = _replyLimit(words.value(0));
    const auto executable = _resolveBackendExecutable();
    if (!executable) {
        co_return failWith(executable.error());
    }
    auto viaDaemon = co_await _sendViaDaemon(*executable, words, true);
    if (viaDaemon) {
        co_return viaDaemon;
    }
    if (viaDaemon.error().kind() == ClientFailure::Kind::timeout) {
        co_return failWith(ClientFailure::ordinary(timeoutMessage(limit)));
    }
    if (viaDaemon.error().isInternal()) {
        co_return viaDaemon;
    }
    auto direct = co_await _runDirect(*executable, words);
    if (direct) {
        co_return direct;
    }
    co_return failWith(translateDirectFailure(direct.error(), limit));
}

QCoro::Task<ClientResult<QJsonObject>> BackendService::_sendViaDaemon(QString executable, QStringList words,
                                                                      bool retryAllowed) {
    const auto ready = co_await _ensureDaemonReady(executable);
    if (!ready) {
        co_return failWith(ready.error());
    }
    auto reply = co_await _requestDaemon(words);
    if (reply || !retryAllowed) {
        co_return reply;
    }
    if (reply.error().kind() == ClientFailure::Kind::timeout && !_mayResend(words.value(0))) {
        co_return reply;
    }
    // The daemon that failed this request still serves other commands: it keeps running, and the
    // request goes to it once more.
    if (!othersInFlight(1)) {
        const auto restarted = co_await _restartDaemon(executable);
        if (!restarted) {
            co_return failWith(restarted.error());
        }
    }
    auto result = co_await _sendViaDaemon(executable, words, false);
    co_return result;
}

QCoro::Task<ClientResult<void>> BackendService::_ensureDaemonReady(QString executable) {
    const auto ping = co_await _probeDaemon();
    if (ping && ping->logonStart) {
        co_await _waitForLogonStart();
    }
    if (ping && keepsDaemon(*ping)) {
        co_return ClientResult<void>{};
    }
    if (!ping && !holdsDaemon()) {
        const bool started = co_await _startElevatedTask();
        if (started) {
            co_return ClientResult<void>{};
        }
    }
    if (ping) {
        const bool replaced = co_await _replaceDaemon();
        if (!replaced) {
            // It serves commands still; they go to it, without administrator rights, and the next
            // command asks again.
            co_return ClientResult<void>{};
        }
    }
    auto started = co_await _startDaemon(executable);
    co_return started;
}

bool BackendService::keepsDaemon(const DaemonPing& ping) const {
    // A daemon this service started has the client's own rights, whatever it reports; replacing
    // it would only start the same again.
    return ping.elevated || !settings_.elevated || holdsDaemon();
}

QCoro::Task<bool> BackendService::_replaceDaemon() {
    QTcpSocket socket;
    const auto opened = co_await openConnection(socket, settings_.daemonPort, pingConnectLimit);
    if (!opened) {
        co_return true;
    }
    // Named: GCC cannot keep a braced list's array alive across a suspension.
    const QStringList request{quitCommand};
    const auto reply = co_await exchangeLine(socket, request, quitReplyLimit);
    if (!saysOk(reply)) {
        co_return false;
    }
    for (int ping = 0; ping < quitPings; ++ping) {
        const bool answers = co_await _pingDaemon();
        if (!answers) {
            co_return true;
        }
        co_await QCoro::sleepFor(quitPingPause);
    }
    co_return false;
}

QCoro::Task<bool> BackendService::_startElevatedTask() {
    if (!settings_.startElevatedTask || !settings_.startElevatedTask()) {
        co_return false;
    }
    // The scheduler starts the program a moment later, and the daemon then opens its port.
    for (int ping = 0; ping < taskStartPings; ++ping) {
        const auto answer = co_await _probeDaemon();
        if (answer) {
            if (answer->logonStart) {
                co_await _waitForLogonStart();
            }
            co_return true;
        }
        co_await QCoro::sleepFor(daemonStartPingPause);
    }
    co_return false;
}

QCoro::Task<> BackendService::_waitForLogonStart() {
    for (int ping = 0; ping < logonStartPings; ++ping) {
        const auto answer = co_await _probeDaemon();
        if (!answer || !answer->logonStart) {
            co_return;
        }
        co_await QCoro::sleepFor(logonStartPingPause);
    }
}

QCoro::Task<bool> BackendService::_pingDaemon() {
    const auto ping = co_await _probeDaemon();
    co_return ping.has_value();
}

QCoro::Task<std::optional<BackendService::DaemonPing>> BackendService::_probeDaemon() {
    QTcpSocket socket;
    const auto opened = co_await openConnection(socket, settings_.daemonPort, pingConnectLimit);
    if (!opened) {
        co_return std::nullopt;
    }
    // Named: GCC cannot keep a braced list's array alive across a suspension.
    const QStringList request{pingCommand};
    const auto reply = co_await exchangeLine(socket, request, pingReplyLimit);
    if (!saysOk(reply)) {
        co_return std::nullopt;
    }
    // A daemon of an older version says nothing of its rights: it counts as without them.
    co_return DaemonPing{.elevated = reply->value(QStringLiteral("elevated")).toBool(false),
                         .logonStart = reply->value(QStringLiteral("logon_start")).toBool(false)};
}

QCoro::Task<ClientResult<void>> BackendService::_startDaemon(QString executable) {
    if (daemon_ && daemon_->state() != QProcess::NotRunning) {
        // Our daemon runs but does not answer. Other commands may still be waiting for it, and
        // another daemon could not take its port anyway: this command takes the one-shot road.
        if (othersInFlight(1)) {
            co_return failWith(ClientFailure::ordinary(daemonSilentMessage));
        }
        co_await endDaemon();
    }
    auto process = std::make_unique<QProcess>();
    process->setProgram(executable);
    process->setArguments({serveArgument, QString::number(settings_.daemonPort)});
    // The daemon's output goes nowhere for its whole life, so it can never block on a full pipe.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    startWithoutConsoleWindow(*process);
    process->start();
    daemon_ = std::move(process);
    for (int ping = 0; ping < daemonStartPings; ++ping) {
        const bool ready = co_await _pingDaemon();
        if (ready) {
            co_return ClientResult<void>{};
        }
        co_await QCoro::sleepFor(daemonStartPingPause);
    }
    co_return failWith(ClientFailure::ordinary(daemonSilentMessage));
}

QCoro::Task<ClientResult<void>> BackendService::_restartDaemon(QString executable) {
    co_await endDaemon();
    auto result = co_await _startDaemon(executable);
    co_return result;
}

QCoro::Task<> BackendService::endDaemon() {
    std::unique_ptr<QProcess> process = std::move(daemon_);
    if (!process || process->state() == QProcess::NotRunning) {
        co_return;
    }
    // Only the process this service started, through its own handle: never by its name, which
    // other runs of the backend share (the logon guard's, the uninstaller's, another user's).
    process->kill();
    const bool ended = co_await waitForExit(*process, killedProcessLimit);
    if (!ended) {
        // Deleted once it has ended, so that nothing here waits for it any longer.
        QProcess* lingering = process.release();
        QObject::connect(lingering, &QProcess::finished, lingering, &QObject::deleteLater);
    }
}

QCoro::Task<ClientResult<QJsonObject>> BackendService::_requestDaemon(QStringList words) {
    QTcpSocket socket;
    const auto opened = co_await openConnection(socket, settings_.daemonPort, requestConnectLimit);
    if (!opened) {
        co_return failWith(opened.error());
    }
    const auto reply = co_await exchangeLine(socket, words, scaledReplyLimit(words.value(0)));
    if (!reply) {
        co_return failWith(reply.error());
    }
    co_return _parseDaemonResponse(*reply);
}

QCoro::Task<ClientResult<QJsonObject>> BackendService::_runDirect(QString executable, QStringList words) {
    QProcess process;
    startWithoutConsoleWindow(process);
    process.start(executable, words);
    const bool ended = co_await waitForExit(process, scaledReplyLimit(words.value(0)));
    if (process.error() == QProcess::FailedToStart) {
        co_return failWith(ClientFailure::of(ClientFailure::Kind::startFailed, process.errorString()));
    }
    if (!ended) {
        // The run is abandoned; it is ended rather than left behind.
        process.kill();
        co_await waitForExit(process, killedProcessLimit);
        co_return failWith(
            ClientFailure::of(ClientFailure::Kind::timeout, QStringLiteral("one-shot timeout")));
    }
    const QString output = decodeProcessOutput(process.readAllStandardOutput()).trimmed();
    if (!output.isEmpty()) {
        const auto reply = decodeReply(output.section(u'\n', -1));
        if (!reply) {
            co_return failWith(reply.error());
        }
        co_return _parseDaemonResponse(*reply);
    }
    const QString errors = decodeProcessOutput(process.readAllStandardError()).trimmed();
    co_return failWith(ClientFailure::ordinary(errors.isEmpty() ? noReplyMessage : errors));
}

ClientResult<QJsonObject> BackendService::_parseDaemonResponse(const QJsonObject& reply) {
    if (reply.value(QStringLiteral("ok")) == QJsonValue(true)) {
        return reply;
    }
    const QJsonValue error = reply.value(QStringLiteral("error"));
    const bool absent = error.isNull() || error.isUndefined();
    return failWith(
        ClientFailure::ordinary(_localizeError(absent ? backendErrorMessage : jsonTextForm(error))));
}

QString BackendService::_localizeError(const QString& reply) {
    // A cause the backend gives after its marker (why the server refused the route, say) stays
    // beside the message that replaces the rest, and takes no part in choosing it.
    const qsizetype causeAt = reply.indexOf(causeMarker);
    const QString text = causeAt < 0 ? reply : reply.left(causeAt);
    const QString cause = causeAt < 0 ? QString() : reply.mid(causeAt);
    const QString lower = text.toLower();
    for (const LocalizedError& row : localizedErrors) {
        bool matches = false;
        switch (row.test) {
        case LocalizedError::Test::lowerCaseContains:
            matches = lower.contains(row.token);
            break;
        case LocalizedError::Test::contains:
            matches = text.contains(row.token);
            break;
        case LocalizedError::Test::lowerCaseContainsBoth:
            matches = lower.contains(row.token) && lower.contains(row.secondToken);
            break;
        }
        if (matches) {
            return row.message + cause;
        }
    }
    return reply;
}

QCoro::Task<ClientResult<void>> BackendService::runCommand(QStringList words) {
    const auto reply = co_await _runJson(words);
    if (!reply) {
        co_return failWith(reply.error());
    }
    co_return ClientResult<void>{};
}

QCoro::Task<ClientResult<BackendStatus>> BackendService::fetchStatus() {
    const QStringList words{statusCommand};
    const auto reply = co_await _runJson(words);
    if (!reply) {
        co_return failWith(reply.error());
    }
    const auto statusMember = objectMember(*reply, QStringLiteral("status"));
    if (!statusMember) {
        co_return failWith(statusMember.error());
    }
    co_return BackendStatus::fromJson(*statusMember);
}

QCoro::Task<ClientResult<BackendStatus>> BackendService::status() {
    auto first = co_await fetchStatus();
    if (first) {
        co_return first;
    }
    auto result = co_await fetchStatus();
    co_return result;
}

QCoro::Task<ClientResult<DirectAddress>> BackendService::directAddress() {
    const InFlight counted(commandsInFlight_);
    const auto executable = _resolveBackendExecutable();
    if (!executable) {
        co_return failWith(executable.error());
    }
    const auto ready = co_await _ensureDaemonReady(*executable);
    if (!ready) {
        co_return failWith(ready.error());
    }
    const QStringList words{directAddressCommand};
    const auto reply = co_await _requestDaemon(words);
    if (!reply) {
        co_return failWith(reply.error());
    }
    co_return DirectAddress::fromJson(*reply);
}

QCoro::Task<ClientResult<AppConfigModel>> BackendService::getConfig() {
    const QStringList words{getConfigCommand};
    const auto reply = co_await _runJson(words);
    if (!reply) {
        co_return failWith(reply.error());
    }
    const auto config = objectMember(*reply, QStringLiteral("config"));
    if (!config) {
        co_return failWith(config.error());
    }
    co_return AppConfigModel::fromJson(*config);
}

QCoro::Task<ClientResult<void>> BackendService::saveConfig(AppConfigModel config) {
    const QStringList words{saveConfigCommand, QString::fromUtf8(config.toJson())};
    auto result = co_await runCommand(words);
    co_return result;
}

QCoro::Task<ClientResult<void>> BackendService::connect() {
    const QStringList words{connectCommand};
    auto result = co_await runCommand(words);
    co_return result;
}

QCoro::Task<ClientResult<void>> BackendService::disconnect() {
    const QStringList words{disconnectCommand};
    const auto done = co_await runCommand(words);
    if (!done) {
        co_return done;
    }
    // The next command starts a fresh daemon; one that other commands still wait for stays.
    if (!othersInFlight(0)) {
        co_await endDaemon();
    }
    co_return done;
}

QCoro::Task<ClientResult<void>> BackendService::installOrUpdateRuntime() {
    const QStringList words{installRuntimeCommand};
    auto result = co_await runCommand(words);
    co_return result;
}

QCoro::Task<ClientResult<RuntimeUpdate>> BackendService::updateRuntime() {
    const QStringList words{updateRuntimeCommand};
    const auto reply = co_await _runJson(words);
    if (!reply) {
        co_return failWith(reply.error());
    }
    co_return RuntimeUpdate::fromJson(*reply);
}

QCoro::Task<ClientResult<QList<InstalledApp>>> BackendService::listInstalledApps() {
    const QStringList words{listAppsCommand};
    const auto reply = co_await _runJson(words);
    if (!reply) {
        co_return failWith(reply.error());
    }
    co_return InstalledApp::listFromReply(*reply);
}

QCoro::Task<ClientResult<SpeedTestResult>> BackendService::runSpeedtest(QString mode) {
    const QStringList words{speedtestCommand, mode};
    const auto reply = co_await _runJson(words);
    if (!reply) {
        co_return failWith(reply.error());
    }
    const auto result = objectMember(*reply, QStringLiteral("result"));
    if (!result) {
        co_return failWith(result.error());
    }
    co_return SpeedTestResult::fromJson(*result);
}

QCoro::Task<ClientResult<QList<RouteTestResult>>> BackendService::runRouteTest() {
    const QStringList words{routeTestCommand};
    const auto reply = co_await _runJson(words);
    if (!reply) {
        co_return failWith(reply.error());
    }
    const auto elements = arrayMember(*reply, QStringLiteral("results"));
    if (!elements) {
        co_return failWith(elements.error());
    }
    QList<RouteTestResult> results;
    for (const QJsonValue& element : *elements) {
        if (!element.isObject()) {
            co_return failWith(
                ClientFailure::internal(QStringLiteral("a route-test result is not an object")));
        }
        auto result = RouteTestResult::fromJson(element.toObject());
        if (!result) {
            co_return failWith(result.error());
        }
        results.append(std::move(*result));
    }
    co_return results;
}

QCoro::Task<ClientResult<ConnectionList>> BackendService::connections() {
    const QStringList words{connectionsCommand};
    const auto reply = co_await _runJson(words);
    if (!reply) {
        co_return failWith(reply.error());
    }
    co_return ConnectionList::fromReply(*reply);
}

QCoro::Task<> BackendService::dispose() {
    // The backend's disconnect ends the cores; the client ends only its own daemon. One that other
    // commands still wait for is ended by the destructor, when nothing waits any more.
    const QStringList words{disconnectCommand};
    co_await runCommand(words);
    if (!othersInFlight(0)) {
        co_await endDaemon();
    }
}

} // namespace quorvel
