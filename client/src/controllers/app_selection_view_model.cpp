/*
 * Holds three lists of program entries and edits them, and builds from them, the offered programs
 * and the search text the chips and rows to draw. Opening copies the lists in and starts a
 * detached fetch; when the programs arrive, `finishLoading` indexes them and passes the lists
 * through that index. Edits act on the list that `_currentList` picks from the flag and the
 * segment. The model's own connection to `changed` refills `rowModel_`, so a method that alters
 * the state must emit that signal afterwards or the rows stay old.
 */
#include "controllers/app_selection_view_model.h"

#include "controllers/detached_task.h"
#include "controllers/vpn_controller.h"

#include <QVariantMap>
#include <algorithm>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

// Friendly names for programs whose file names say little; the first row whose key occurs in
// the lower-cased entry wins.
struct NameRule {
    QStringList keys;
    QString name;
};

// Keys match anywhere in the entry: "1cv8.exe" contains "1c" and takes the first row's name. They
// must be written in lower case, because `_displayName` lower-cases the entry but not the keys.
const std::vector<NameRule>& nameRules() {
    static const std::vector<NameRule> rules = {
        {{QStringLiteral("1c")}, QStringLiteral("1С:Предприятие")},
        {{QStringLiteral("codex")}, QStringLiteral("Codex")},
        {{QStringLiteral("chatgpt"), QStringLiteral("openai")}, QStringLiteral("ChatGPT")},
        {{QStringLiteral("windowsmail")}, QStringLiteral("Почта Windows")},
        {{QStringLiteral("gosuslugi")}, QStringLiteral("Госуслуги")},
        {{QStringLiteral("sber")}, QStringLiteral("Сбербанк")},
    };
    return rules;
}

// Icons by the normalized name; the first row with a matching key wins, so "chrome" beats
// "google" for a browser named after its maker.
struct IconRule {
    QStringList keys;
    AppIcon icon;
};

// Keys are looked up in a name that is already lower-cased and stripped of spaces, so a key with a
// capital or a space would not match. "Visual Studio Code" arrives as "visualstudiocode" and gets
// the first row.
const std::vector<IconRule>& iconRules() {
    static const std::vector<IconRule> rules = {
        {{QStringLiteral("codex"), QStringLiteral("code"), QStringLiteral("studio")}, AppIcon::code},
        {{QStringLiteral("chatgpt"), QStringLiteral("openai"), QStringLiteral("gpt")}, AppIcon::sparkles},
        {{QStringLiteral("chrome"), QStringLiteral("browser"), QStringLiteral("yandex")}, AppIcon::globe},
        {{QStringLiteral("telegram")}, AppIcon::paperPlane},
        {{QStringLiteral("sber")}, AppIcon::bank},
        {{QStringLiteral("gosuslugi")}, AppIcon::verifiedUser},
        {{QStringLiteral("mail"), QStringLiteral("outlook")}, AppIcon::envelope},
        {{QStringLiteral("steam"), QStringLiteral("game")}, AppIcon::gameController},
        {{QStringLiteral("discord")}, AppIcon::forum},
        {{QStringLiteral("spotify")}, AppIcon::musicNote},
        {{QStringLiteral("play"), QStringLiteral("google")}, AppIcon::shop},
        // Latin c and Cyrillic с: the friendly name of the accounting program uses the latter.
        {{QStringLiteral("1c"), QStringLiteral("1с")}, AppIcon::briefcase},
    };
    return rules;
}

// The comparison is case-sensitive, so callers bring text and keys to the same case. An empty key
// would match every text; an empty key list matches none.
bool containsAny(const QString& text, const QStringList& keys) {
    return std::ranges::any_of(keys, [&](const QString& key) { return text.contains(key); });
}

// Takes a copy and strips it in place. U+0020 is the one character removed; tabs and no-break
// spaces stay.
QString withoutSpaces(QString text) {
    return text.remove(u' ');
}

// Removes the first entry that names the same program, whatever its letter case.
void removeSameProgram(QStringList& list, const QString& entry) {
    const auto found = std::ranges::find_if(
        list, [&](const QString& listed) { return InstalledAppIndex::sameEntry(listed, entry); });
    if (found != list.end()) {
        list.erase(found);
    }
}

// Unlike `removeSameProgram`, this compares the exact spelling, so the caller passes the entry as
// the list stores it. An entry that is not there changes nothing.
void removeFirst(QStringList& list, const QString& entry) {
    list.removeOne(entry);
}

// Ascending order of UTF-16 code units, whatever order the backend used.
void sortByCodeUnits(QStringList& list) {
    // QString's `<` ignores the locale: "Zoom" (Z is 0x5A) comes before "adobe" (a is 0x61).
    std::ranges::sort(list, [](const QString& a, const QString& b) { return a < b; });
}

// A name lower-cased without spaces, as the search compares it.
QString normalized(const QString& name) {
    return withoutSpaces(name.toLower());
}

AppIcon iconForNormalized(const QString& normalizedName) {
    for (const IconRule& rule : iconRules()) {
        if (containsAny(normalizedName, rule.keys)) {
            return rule.icon;
        }
    }
    return AppIcon::apps;
}

const QString exclusionsSegment = QStringLiteral("Исключения");
const QStringList listSegments = {QStringLiteral("Без VPN"), QStringLiteral("Через VPN"),
                                  QStringLiteral("Через DPI")};
// Positions in `listSegments`, to be kept in step with its order. The DPI segment, 2, needs no
// constant because `_currentList` takes it as the remaining case.
constexpr int directSegment = 0;
constexpr int vpnSegment = 1;

} // namespace

// `config` is left untouched and the lists go into a copy. C++20 requires the designated names in
// the order their struct declares them.
AppConfigModel AppListsResult::appliedTo(const AppConfigModel& config) const {
    return config.copyWith({.vpnApps = vpnApps, .directApps = directApps, .dpiApps = dpiApps});
}

AppSelectionViewModel::AppSelectionViewModel(QObject* parent) : QObject(parent) {
    // Connected in the constructor, this runs before slots connected later to the same signal, so
    // they find `rowModel_` already refilled.
    QObject::connect(this, &AppSelectionViewModel::changed, this, [this] { rowModel_.setRows(rows()); });
}

AppSelectionViewModel::AppSelectionViewModel(VpnController* controller, QObject* parent)
    : AppSelectionViewModel(parent) {
    // Set without `changed`, since nobody outside can be connected during construction.
    controller_ = controller;
}

// Does not fetch: the offered programs stay as they are until the next `open`. The early return
// keeps a repeated assignment from rebuilding the rows.
void AppSelectionViewModel::setController(VpnController* controller) {
    if (controller_ == controller) {
        return;
    }
    controller_ = controller;
    emit changed();
}

void AppSelectionViewModel::open(const QStringList& directApps, const QStringList& vpnApps,
                                 const QStringList& dpiApps, bool everythingThroughVpn) {
    // The lists must be in place before `_loadApps` starts. A QCoro task runs at once up to its
    // first suspension, and without a controller it goes through `finishLoading` before returning
    // here. The signal sent before it shows the copied lists while the fetch is still pending.
    directApps_ = directApps;
    vpnApps_ = vpnApps;
    dpiApps_ = dpiApps;
    everythingThroughVpn_ = everythingThroughVpn;
    emit changed();
    startDetached(_loadApps());
}

void AppSelectionViewModel::openOnConfiguration() {
    // This is the one place that writes `takenConfig_`, so after a plain `open` `configWithResult`
    // still builds on an earlier configuration, or on a default one.
    takenConfig_ = controller_ ? controller_->config() : AppConfigModel();
    open(takenConfig_.directApps, takenConfig_.vpnApps, takenConfig_.dpiApps,
         takenConfig_.modeAllVpnExceptDirectApps);
}

// The guarded pointers are locals of the coroutine, so they outlive the model and turn null when
// their object is destroyed. Members may be used after the `co_await` only once `self` has been
// checked.
QCoro::Task<> AppSelectionViewModel::_loadApps() {
    // The page, and this model with it, may be gone when the list arrives.
    const QPointer<AppSelectionViewModel> self(this);
    const QPointer<VpnController> controller = controller_;
    if (!controller) {
        finishLoading(std::nullopt);
        co_return;
    }
    const auto apps = co_await controller->listInstalledApps();
    if (!self) {
        co_return;
    }
    // A failure is already in the controller's message; the list stays empty.
    finishLoading(apps ? std::optional(*apps) : std::nullopt);
}

// With no value, the offered programs and the three lists stay as they were and just the loading
// state ends, so this has to be reached on failure too.
void AppSelectionViewModel::finishLoading(std::optional<QList<InstalledApp>> apps) {
    if (apps) {
        // The index is replaced first because the `carriedOver` calls below look entries up in it.
        offered_ = InstalledAppIndex(*apps);
        allApps_.clear();
        for (const InstalledApp& app : *apps) {
            allApps_.append(app.entry);
        }
        // Works on the lists as they are now, not as `open` received them, so choices made during
        // the fetch are kept.
        directApps_ = offered_.carriedOver(directApps_);
        vpnApps_ = offered_.carriedOver(vpnApps_);
        dpiApps_ = offered_.carriedOver(dpiApps_);
    }
    loading_ = false;
    emit changed();
}

void AppSelectionViewModel::sortOffered() {
    // By the program's own name where the backend gave one, so the list reads in the order of the
    // names shown; entries without one by their own text.
    const auto key = [this](const QString& entry) {
        // An unnamed entry sorts by its text among the named ones: "b.exe" without a name comes
        // after a program named "Zed". The entry as second part settles the order of programs that
        // share a name. `std::pair` holds copies, so the key does not refer to the local `name`.
        const QString name = offered_.nameOf(entry);
        return std::pair(name.isEmpty() ? entry : name, entry);
    };
    std::ranges::sort(allApps_, [&](const QString& a, const QString& b) { return key(a) < key(b); });
}

// Reuses the const version so that the choice of list is written once. Casting const away is valid
// because this method is itself non-const and the result is one of its own members.
QStringList& AppSelectionViewModel::currentList() {
    return const_cast<QStringList&>(std::as_const(*this)._currentList());
}

const QStringList& AppSelectionViewModel::_currentList() const {
    // The flag outranks the segment: while it is set, edits go to the direct list even if
    // `segment_` is 2. Without it, a value other than 0 or 1 means the DPI list.
    if (everythingThroughVpn_ || segment_ == directSegment) {
        return directApps_;
    }
    return segment_ == vpnSegment ? vpnApps_ : dpiApps_;
}

void AppSelectionViewModel::removeEverywhere(const QString& entry) {
    removeSameProgram(directApps_, entry);
    removeSameProgram(vpnApps_, entry);
    removeSameProgram(dpiApps_, entry);
}

// Clearing the three lists first keeps a program from having two routes at once, and makes adding
// it again harmless to the count. `entry` must not refer to an element of these lists, since the
// removal could invalidate it before the append.
void AppSelectionViewModel::putIntoCurrent(const QString& entry) {
    removeEverywhere(entry);
    QStringList& list = currentList();
    list.append(entry);
    sortByCodeUnits(list);
}

// Despite the name this never takes an entry out: a second call for the same entry leaves it in
// the current list. Deselecting goes through `_removeFromCurrent`.
void AppSelectionViewModel::_toggleApp(const QString& entry) {
    putIntoCurrent(entry);
    emit changed();
}

void AppSelectionViewModel::_removeFromCurrent(const QString& entry) {
    removeFirst(currentList(), entry);
    emit changed();
}

void AppSelectionViewModel::_addManualApp() {
    const QString typed = query_.trimmed();
    if (typed.isEmpty()) {
        return;
    }
    // A program the backend offers goes in as it offers it.
    const QString entry = offered_.carriedOver(typed);
    putIntoCurrent(entry);
    // A program not yet offered joins the offered entries so that it can appear as a row. Ignoring
    // letter case avoids a second row when it is listed in another spelling.
    if (!allApps_.contains(entry, Qt::CaseInsensitive)) {
        allApps_.append(entry);
        sortOffered();
    }
    emit changed();
}

// The name rules see the raw entry and come first; the clean-up is for what they do not know.
// "my_app-x64.exe" loses its ending and becomes "my app x64".
QString AppSelectionViewModel::_displayName(const QString& entry) {
    const QString lower = entry.toLower();
    for (const NameRule& rule : nameRules()) {
        if (containsAny(lower, rule.keys)) {
            return rule.name;
        }
    }
    QString cleaned = entry;
    cleaned.remove(QStringLiteral(".exe")).remove(QStringLiteral(".lnk"));
    cleaned.replace(u'_', u' ').replace(u'-', u' ');
    cleaned = cleaned.trimmed();
    // An entry such as "_.exe" cleans to nothing, so it is shown as it stands rather than as a
    // blank label.
    return cleaned.isEmpty() ? entry : cleaned;
}

QString AppSelectionViewModel::shownName(const QString& entry) const {
    const QString name = offered_.nameOf(entry);
    return name.isEmpty() ? _displayName(entry) : name;
}

QString AppSelectionViewModel::_normalizedName(const QString& entry) {
    return normalized(_displayName(entry));
}

// Starts from the entry alone. Chips and rows take the icon from the shown name instead, so a name
// given by the backend can lead to another icon there.
AppIcon AppSelectionViewModel::_iconForApp(const QString& entry) {
    return iconForNormalized(_normalizedName(entry));
}

QString AppSelectionViewModel::appIconKey(AppIcon icon) {
    // There is no default branch, so compilers that check enum switches can warn when a new icon
    // has no key here. The strings are what the page looks glyphs up by; renaming one means
    // changing the page too.
    switch (icon) {
    case AppIcon::code:
        return QStringLiteral("code");
    case AppIcon::sparkles:
        return QStringLiteral("sparkles");
    case AppIcon::globe:
        return QStringLiteral("globe");
    case AppIcon::paperPlane:
        return QStringLiteral("paperPlane");
    case AppIcon::bank:
        return QStringLiteral("bank");
    case AppIcon::verifiedUser:
        return QStringLiteral("verifiedUser");
    case AppIcon::envelope:
        return QStringLiteral("envelope");
    case AppIcon::gameController:
        return QStringLiteral("gameController");
    case AppIcon::forum:
        return QStringLiteral("forum");
    case AppIcon::musicNote:
        return QStringLiteral("musicNote");
    case AppIcon::shop:
        return QStringLiteral("shop");
    case AppIcon::briefcase:
        return QStringLiteral("briefcase");
    case AppIcon::apps:
        break;
    }
    return QStringLiteral("apps");
}

// Pairs are used because a capital Р or С alone is ordinary Russian text. The letter е is D0 B5 in
// UTF-8; read as Windows-1251 these bytes become Р and µ, the pair U+0420 U+00B5.
const QStringList& AppSelectionViewModel::_mojibakeMarkers() {
    // A capital Р or С followed by what a UTF-8 Russian letter's second byte becomes in
    // Windows-1251, plus the lone leading bytes and the replacement character.
    static const QStringList markers = {
        QStringLiteral("\u00D0"),       QStringLiteral("\u00D1"),       QStringLiteral("\uFFFD"),
        QStringLiteral("\u0420\u045C"), QStringLiteral("\u0420\u00B5"), QStringLiteral("\u0420\u0491"),
        QStringLiteral("\u0421\u0403"), QStringLiteral("\u0421\u201A"), QStringLiteral("\u0421\u2039"),
        QStringLiteral("\u0420\u045F"), QStringLiteral("\u0420\u040E"), QStringLiteral("\u0420\u045A"),
        QStringLiteral("\u0420\u201C"),
    };
    return markers;
}

// Needs the entry in its original case: lower-casing would turn U+0420 into U+0440 and the pairs
// would no longer match.
bool AppSelectionViewModel::_looksBroken(const QString& entry) {
    return containsAny(entry, _mojibakeMarkers());
}

QStringList AppSelectionViewModel::filterApps(const QStringList& apps, const QString& query,
                                              const InstalledAppIndex& offered) {
    // The form without spaces is matched against names, so "tele gram" finds "Telegram Desktop";
    // the form with spaces is matched against the entry. A query of spaces alone gives an empty
    // compact form and lets every entry pass.
    const QString compact = withoutSpaces(query.toLower());
    const QString lowerQuery = query.toLower();
    QStringList passing;
    for (const QString& entry : apps) {
        // Counts entries that passed, not those examined, so a match late in a long list is still
        // found.
        if (passing.size() == maxRows) {
            break;
        }
        const QString name = offered.nameOf(entry);
        const QString normalizedName = name.isEmpty() ? _normalizedName(entry) : normalized(name);
        if (compact.isEmpty() || normalizedName.contains(compact) || entry.toLower().contains(lowerQuery)) {
            passing.append(entry);
        }
    }
    return passing;
}

QStringList AppSelectionViewModel::segmentLabels() const {
    return everythingThroughVpn_ ? QStringList{exclusionsSegment} : listSegments;
}

void AppSelectionViewModel::setSegment(int segment) {
    // The single segment shown while the flag is set cannot be changed.
    if (everythingThroughVpn_ || segment_ == segment) {
        return;
    }
    segment_ = segment;
    emit changed();
}

// `segment_` keeps its value under the flag and is shown again once `open` clears the flag.
int AppSelectionViewModel::shownSegment() const {
    return everythingThroughVpn_ ? 0 : segment_;
}

void AppSelectionViewModel::setQuery(const QString& query) {
    if (query_ == query) {
        return;
    }
    query_ = query;
    emit changed();
}

QString AppSelectionViewModel::currentCountLine() const {
    return QStringLiteral("В списке: ") + QString::number(currentCount());
}

QVariantList AppSelectionViewModel::chips() const {
    QVariantList chips;
    // `first` must not be asked for more than the list holds, hence the minimum: 5 entries give 5
    // chips, 40 give 12. `currentCount` still reports 40.
    for (const QString& entry : _currentList().first(std::min(maxChips, _currentList().size()))) {
        const QString name = shownName(entry);
        chips.append(
            QVariantMap{{QStringLiteral("entry"), entry},
                        {QStringLiteral("displayName"), name},
                        {QStringLiteral("iconKey"), appIconKey(iconForNormalized(normalized(name)))}});
    }
    return chips;
}

QVariantList AppSelectionViewModel::rows() const {
    const QStringList& current = _currentList();
    QVariantList rows;
    for (const QString& entry : filteredApps()) {
        const QString name = shownName(entry);
        // The entry itself is worth a second line only when it says something the name does not
        // and is readable.
        const bool showEntry = name != entry && !_looksBroken(entry);
        // With the name "Google Chrome" and the entry "chrome.exe", the detail is "chrome.exe"; if
        // both are equal, it is empty. `selected` ignores letter case because a stored entry may
        // be spelled differently from the offered one.
        rows.append(QVariantMap{{QStringLiteral("entry"), entry},
                                {QStringLiteral("displayName"), name},
                                {QStringLiteral("detail"), showEntry ? entry : QString()},
                                {QStringLiteral("iconKey"), appIconKey(iconForNormalized(normalized(name)))},
                                {QStringLiteral("selected"), current.contains(entry, Qt::CaseInsensitive)}});
    }
    return rows;
}

// Offered only when the search leaves no row, so a program that is already listed gets picked from
// its row.
bool AppSelectionViewModel::manualAddVisible() const {
    return !query_.trimmed().isEmpty() && filteredApps().isEmpty();
}

QString AppSelectionViewModel::manualAddLabel() const {
    return QStringLiteral("Добавить \"") + query_.trimmed() + QStringLiteral("\" вручную");
}

} // namespace quorvel
