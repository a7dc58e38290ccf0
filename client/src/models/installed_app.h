#pragma once

// The programs the backend finds installed, as the application picker offers them, and how
// entries that older pickers stored are carried over to the entries offered now.

#include "models/client_failure.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace quorvel {

// One offered program.
struct InstalledApp {
    QString name;  // as the user knows it ("Microsoft Edge"); empty when the backend gave none
    QString entry; // what the application lists keep for it, its image name: "msedge.exe"

    bool operator==(const InstalledApp&) const = default;

    // The programs of a "list-apps" reply: its `programs` when the backend sends them, otherwise
    // (a backend from before them) its `apps` as entries without names of their own.
    static ClientResult<QList<InstalledApp>> listFromReply(const QJsonObject& reply);
};

// The offered programs looked up by entry and by name, letter case aside: image names are file
// names, and Windows does not tell "MSEDGE.EXE" from "msedge.exe".
class InstalledAppIndex {
public:
    InstalledAppIndex() = default;
    explicit InstalledAppIndex(const QList<InstalledApp>& apps);

    // The name the program of this entry is known by; empty for an entry no program has.
    QString nameOf(const QString& entry) const;

    // The entry a list should hold for a stored one: the offered spelling of the same image; for
    // the name of a program (as earlier pickers stored it, with or without ".exe") whose image
    // is another, that image, when only one program has that name; otherwise the stored entry.
    QString carriedOver(const QString& stored) const;
    // Every entry carried over, in order; entries that then name the same offered program are
    // kept once (the first). Entries of no offered program stay as they are, repeats included.
    QStringList carriedOver(const QStringList& stored) const;

    // Whether an offered program has this entry.
    bool offers(const QString& entry) const;

    // Whether two entries name the same program.
    static bool sameEntry(const QString& a, const QString& b);

private:
    QHash<QString, InstalledApp> byEntry_; // by the case-folded entry
    QHash<QString, QStringList> byName_;   // case-folded name to the entries of that name
};

} // namespace quorvel
