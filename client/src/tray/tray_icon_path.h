#pragma once

// Where the tray icon file is looked for. Every candidate ends in assets/icons/app_icon.ico:
// below the executable's folder in data/ui_assets, then directly in ui_assets, then below the
// current working folder. The first that exists is taken; when none does, the first candidate
// is handed to the tray anyway and the tray shows no picture.

#include <QString>
#include <QStringList>

namespace quorvel {

// The folder beside the executable that holds the client's files for the UI toolkit.
inline const QString uiAssetFolderName = QStringLiteral("ui_assets");

QStringList trayIconCandidates(const QString& executableDir, const QString& workingDir);

QString _resolveTrayIconPath(const QString& executableDir, const QString& workingDir);

} // namespace quorvel
