#include "tray/tray_icon_path.h"

#include <QDir>
#include <QFileInfo>

namespace quorvel {

namespace {

const QString iconRelativePath = QStringLiteral("assets/icons/app_icon.ico");

QString joined(const QString& folder, const QString& relative) {
    return QDir::cleanPath(folder + u'/' + relative);
}

} // namespace

QStringList trayIconCandidates(const QString& executableDir, const QString& workingDir) {
    return {
        joined(executableDir, QStringLiteral("data/") + uiAssetFolderName + u'/' + iconRelativePath),
        joined(executableDir, uiAssetFolderName + u'/' + iconRelativePath),
        joined(workingDir, iconRelativePath),
    };
}

QString _resolveTrayIconPath(const QString& executableDir, const QString& workingDir) {
    const QStringList candidates = trayIconCandidates(executableDir, workingDir);
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return candidates.front();
}

} // namespace quorvel
