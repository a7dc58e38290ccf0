#pragma once

// The tray icon with its picture, its tooltip and its menu, on Qt's platform layer (see
// tray_platform.h). The menu is the platform's own where it has one (Windows); elsewhere it is a
// small window of the program's own (`TrayMenuWindow`). The icon keeps what it was given even
// where the desktop shows nothing, so the shell behaves the same everywhere.

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QPlatformMenu;
class QPlatformMenuItem;
class QPlatformSystemTrayIcon;
class QWindow;

namespace quorvel {

class TrayMenuWindow;

class TrayIcon : public QObject {
    Q_OBJECT

public:
    enum class Click { Left, Right, Double, Middle, Other };
    Q_ENUM(Click)

    struct MenuItem {
        // What a choice of the item reports; an empty key makes a separator line.
        QString key;
        QString label;
    };

    // Opens the menu at a point of the screen; the platform's own way when empty.
    using MenuOpener = std::function<void(const QPoint& globalPos)>;

    // `owner` is the window the platform's menu belongs to (the main window).
    TrayIcon(QList<MenuItem> menu, QWindow* owner, QObject* parent = nullptr);
    ~TrayIcon() override;

    // Whether the desktop shows tray icons.
    static bool available();

    void setIcon(const QIcon& icon);
    const QIcon& icon() const { return icon_; }
    void setToolTip(const QString& toolTip);
    const QString& toolTip() const { return toolTip_; }
    const QList<MenuItem>& menuItems() const { return menu_; }

    void show();
    void hide();
    bool isVisible() const { return visible_; }

    // Opens the menu at a point of the screen. A right click on Windows opens the platform's
    // menu by itself; this is for the other clicks.
    void popUpMenu(const QPoint& globalPos);
    // Whether the program's own menu window is open (the platform's menu is modal).
    bool menuOpen() const;
    void closeMenu();
    // Whether a right click opens the menu without the program's help.
    bool platformOpensMenuOnRightClick() const { return platformMenu_ != nullptr; }

    // For tests: opens the menu another way than the platform's.
    void setMenuOpener(MenuOpener opener) { menuOpener_ = std::move(opener); }

signals:
    void clicked(quorvel::TrayIcon::Click click);
    void menuItemChosen(const QString& key);

private:
    void attachPlatformMenu();
    void detachPlatformMenu();

    QList<MenuItem> menu_;
    QPointer<QWindow> owner_;
    QIcon icon_;
    QString toolTip_;
    bool visible_ = false;
    std::unique_ptr<QPlatformSystemTrayIcon> platformIcon_;
    // The platform's menu and its entries: owned here, as a platform menu does not own them.
    std::unique_ptr<QPlatformMenu> platformMenu_;
    std::vector<std::unique_ptr<QPlatformMenuItem>> platformMenuEntries_;
    std::unique_ptr<TrayMenuWindow> menuWindow_;
    MenuOpener menuOpener_;
};

} // namespace quorvel
