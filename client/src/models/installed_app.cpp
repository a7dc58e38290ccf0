#include "models/installed_app.h"

#include "models/json_members.h"

#include <QJsonArray>
#include <algorithm>

namespace quorvel {

namespace {

const QString programsKey = QStringLiteral("programs");
const QString appsKey = QStringLiteral("apps");
const QString nameKey = QStringLiteral("name");
const QString imageKey = QStringLiteral("image");
const QString executableSuffix = QStringLiteral(".exe");

QString folded(const QString& text) {
    return text.toCaseFolded();
}

ClientResult<QList<InstalledApp>> programsFrom(const QJsonArray& programs) {
    QList<InstalledApp> apps;
    for (const QJsonValue& element : programs) {
        if (!element.isObject()) {
            return failWith(ClientFailure::internal(QStringLiteral("programs: an entry is not an object")));
        }
        // The reader keeps a reference: the object must outlive it.
        const QJsonObject program = element.toObject();
        MemberReader reader(program);
        InstalledApp app{reader.string(nameKey, {}), reader.string(imageKey, {})};
        if (reader.failure()) {
            return failWith(*reader.failure());
        }
        if (!app.entry.isEmpty()) { // otherwise nothing a rule could match
            apps.append(std::move(app));
        }
    }
    return apps;
}

} // namespace

ClientResult<QList<InstalledApp>> InstalledApp::listFromReply(const QJsonObject& reply) {
    if (reply.contains(programsKey)) {
        auto programs = arrayMember(reply, programsKey);
        if (!programs) {
            return failWith(programs.error());
        }
        return programsFrom(*programs);
    }
    auto names = textListMember(reply, appsKey);
    if (!names) {
        return failWith(names.error());
    }
    QList<InstalledApp> apps;
    apps.reserve(names->size());
    for (const QString& name : *names) {
        apps.append({{}, name});
    }
    return apps;
}

InstalledAppIndex::InstalledAppIndex(const QList<InstalledApp>& apps) {
    for (const InstalledApp& app : apps) {
        const QString key = folded(app.entry);
        if (byEntry_.contains(key)) {
            continue;
        }
        byEntry_.insert(key, app);
        if (!app.name.isEmpty()) {
            byName_[folded(app.name)].append(app.entry);
        }
    }
}

QString InstalledAppIndex::nameOf(const QString& entry) const {
    return byEntry_.value(folded(entry)).name;
}

QString InstalledAppIndex::carriedOver(const QString& stored) const {
    const QString key = folded(stored);
    if (const auto offered = byEntry_.constFind(key); offered != byEntry_.cend()) {
        return offered->entry;
    }
    QString name = key;
    if (name.endsWith(folded(executableSuffix))) {
        name.chop(executableSuffix.size());
    }
    // A name that several programs share says nothing about which one was meant.
    const QStringList entries = byName_.value(name);
    return entries.size() == 1 ? entries.first() : stored;
}

QStringList InstalledAppIndex::carriedOver(const QStringList& stored) const {
    QStringList entries;
    for (const QString& entry : stored) {
        const QString carried = carriedOver(entry);
        const bool repeated = offers(carried) && std::ranges::any_of(entries, [&](const QString& kept) {
                                  return sameEntry(kept, carried);
                              });
        if (!repeated) {
            entries.append(carried);
        }
    }
    return entries;
}

bool InstalledAppIndex::offers(const QString& entry) const {
    return byEntry_.contains(folded(entry));
}

bool InstalledAppIndex::sameEntry(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace quorvel
