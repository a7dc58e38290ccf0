#pragma once

// The application picker's state and rules: the three application lists being edited, the
// installed programs offered for selection, the search, and how entries are named, iconed and
// moved between lists. The page binds to its properties; nothing leaves the picker until the
// opener takes `result()` after "Готово".

#include "controllers/offered_apps_model.h"
#include "controllers/vpn_controller.h"
#include "models/backend_models.h"
#include "models/installed_app.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

namespace quorvel {

// The picker's answer: the three lists in the order without VPN, through VPN, through DPI.
struct AppListsResult {
    Q_GADGET
    Q_PROPERTY(QStringList directApps MEMBER directApps)
    Q_PROPERTY(QStringList vpnApps MEMBER vpnApps)
    Q_PROPERTY(QStringList dpiApps MEMBER dpiApps)

public:
    QStringList directApps;
    QStringList vpnApps;
    QStringList dpiApps;

    // `config` with its three application lists replaced by these.
    Q_INVOKABLE quorvel::AppConfigModel appliedTo(const quorvel::AppConfigModel& config) const;

    bool operator==(const AppListsResult&) const = default;
};

// The picture shown beside an entry. The page maps each to a glyph by `appIconKey`.
enum class AppIcon {
    code,         // code brackets
    sparkles,     // assistants
    globe,        // browsers
    paperPlane,   // messengers
    bank,         // banks
    verifiedUser, // state services
    envelope,     // mail
    gameController,
    forum,
    musicNote,
    shop,
    briefcase, // accounting
    apps,      // anything else
};

class AppSelectionViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(quorvel::VpnController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(bool everythingThroughVpn READ everythingThroughVpn NOTIFY changed)
    Q_PROPERTY(QStringList segmentLabels READ segmentLabels NOTIFY changed)
    Q_PROPERTY(int segment READ segment WRITE setSegment NOTIFY changed)
    Q_PROPERTY(int shownSegment READ shownSegment NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool noAppsListed READ noAppsListed NOTIFY changed)
    Q_PROPERTY(QStringList allApps READ allApps NOTIFY changed)
    Q_PROPERTY(QStringList directApps READ directApps NOTIFY changed)
    Q_PROPERTY(QStringList vpnApps READ vpnApps NOTIFY changed)
    Q_PROPERTY(QStringList dpiApps READ dpiApps NOTIFY changed)
    Q_PROPERTY(int currentCount READ currentCount NOTIFY changed)
    Q_PROPERTY(QString currentCountLine READ currentCountLine NOTIFY changed)
    Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QAbstractItemModel* rowModel READ rowModel CONSTANT)
    Q_PROPERTY(bool manualAddVisible READ manualAddVisible NOTIFY changed)
    Q_PROPERTY(QString manualAddLabel READ manualAddLabel NOTIFY changed)
    Q_PROPERTY(quorvel::AppListsResult result READ result NOTIFY changed)

public:
    // At most this many offered rows and this many chips of the current list.
    static constexpr qsizetype maxRows = 300;
    static constexpr qsizetype maxChips = 12;

    explicit AppSelectionViewModel(QObject* parent = nullptr);
    explicit AppSelectionViewModel(VpnController* controller, QObject* parent = nullptr);

    VpnController* controller() const { return controller_; }
    void setController(VpnController* controller);

    // Copies the given lists and starts fetching the installed programs through the controller.
    // Once they arrive, entries stored under a program's name rather than its image name are
    // carried over to the image name (see `InstalledAppIndex::carriedOver`), so the lists that
    // leave the picker route the programs they name.
    Q_INVOKABLE void open(const QStringList& directApps, const QStringList& vpnApps,
                          const QStringList& dpiApps, bool everythingThroughVpn);
    // Opens on the controller's configuration of this moment: its three lists and its flag.
    // `configWithResult` applies the answer to that configuration, not to a later one.
    Q_INVOKABLE void openOnConfiguration();
    Q_INVOKABLE quorvel::AppConfigModel configWithResult() const { return result().appliedTo(takenConfig_); }
    // Fetches the installed programs; `loading` ends once, with or without them.
    QCoro::Task<> _loadApps();

    Q_INVOKABLE void _toggleApp(const QString& entry);
    Q_INVOKABLE void _removeFromCurrent(const QString& entry);
    Q_INVOKABLE void _addManualApp();

    // Naming rules, shared by rows and chips, for an entry the backend reported under no name of
    // its own (typed by hand, or from a backend that sends names only).
    static QString _displayName(const QString& entry);
    // The name shown for an entry: the name of its offered program, else `_displayName`.
    QString shownName(const QString& entry) const;
    static QString _normalizedName(const QString& entry);
    static AppIcon _iconForApp(const QString& entry);
    static QString appIconKey(AppIcon icon);
    // Whether the entry holds UTF-8 Russian text that was read as Windows-1251.
    static bool _looksBroken(const QString& entry);
    static const QStringList& _mojibakeMarkers();
    // The entries of `apps` that pass the search `query`, in order, at most `maxRows`; `offered`
    // names the programs the backend reported.
    static QStringList filterApps(const QStringList& apps, const QString& query,
                                  const InstalledAppIndex& offered = {});

    bool everythingThroughVpn() const { return everythingThroughVpn_; }
    QStringList segmentLabels() const;
    int segment() const { return segment_; }
    void setSegment(int segment);
    // The segment the selector shows: the single "Исключения" segment while the flag is set.
    int shownSegment() const;
    QString query() const { return query_; }
    void setQuery(const QString& query);
    bool loading() const { return loading_; }
    // Loading has ended and there is nothing to offer: the list shows its empty state.
    bool noAppsListed() const { return !loading() && allApps().isEmpty(); }
    QStringList allApps() const { return allApps_; }
    QStringList directApps() const { return directApps_; }
    QStringList vpnApps() const { return vpnApps_; }
    QStringList dpiApps() const { return dpiApps_; }
    const QStringList& _currentList() const;
    int currentCount() const { return static_cast<int>(_currentList().size()); }
    QString currentCountLine() const;
    QVariantList chips() const;
    QVariantList rows() const;
    // The same rows as a list model that follows every change.
    QAbstractItemModel* rowModel() { return &rowModel_; }
    QStringList filteredApps() const { return filterApps(allApps_, query_, offered_); }
    bool manualAddVisible() const;
    QString manualAddLabel() const;
    AppListsResult result() const { return {directApps_, vpnApps_, dpiApps_}; }

signals:
    void changed();

private:
    QStringList& currentList();
    void removeEverywhere(const QString& entry);
    void putIntoCurrent(const QString& entry);
    void finishLoading(std::optional<QList<InstalledApp>> apps);
    // Sorts the offered entries in ascending code-unit order of their names, then the entries.
    void sortOffered();

    QPointer<VpnController> controller_;
    OfferedAppsModel rowModel_;
    AppConfigModel takenConfig_;
    QStringList allApps_;
    InstalledAppIndex offered_;
    QStringList directApps_;
    QStringList vpnApps_;
    QStringList dpiApps_;
    bool everythingThroughVpn_ = false;
    QString query_;
    int segment_ = 0;
    bool loading_ = true;
};

} // namespace quorvel

Q_DECLARE_METATYPE(quorvel::AppListsResult)
