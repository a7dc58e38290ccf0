#include "tray/tray_icon.h"

#include "tray/tray_menu_window.h"
#include "tray/tray_platform.h"

#include <QWindow>
#include <QtGui/qpa/qplatformmenu.h>
#include <QtGui/qpa/qplatformsystemtrayicon.h>

namespace quorvel {

namespace {

TrayIcon::Click clickFor(QPlatformSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QPlatformSystemTrayIcon::Trigger:
        return TrayIcon::Click::Left;
    case QPlatformSystemTrayIcon::Context:
        return TrayIcon::Click::Right;
    case QPlatformSystemTrayIcon::DoubleClick:
        return TrayIcon::Click::Double;
    case QPlatformSystemTrayIcon::MiddleClick:
        return TrayIcon::Click::Middle;
    case QPlatformSystemTrayIcon::Unknown:
        break;
    }
    return TrayIcon::Click::Other;
}

} // namespace

TrayIcon::TrayIcon(QList<MenuItem> menu, QWindow* owner, QObject* parent)
    : QObject(parent), menu_(std::move(menu)), owner_(owner) {}

TrayIcon::~TrayIcon() {
    hide();
}

bool TrayIcon::available() {
    return platformTrayAvailable();
}

void TrayIcon::setIcon(const QIcon& icon) {
    icon_ = icon;
    if (platformIcon_) {
        platformIcon_->updateIcon(icon_);
    }
}

void TrayIcon::setToolTip(const QString& toolTip) {
    toolTip_ = toolTip;
    if (platformIcon_) {
        platformIcon_->updateToolTip(toolTip_);
    }
}

void TrayIcon::show() {
    if (visible_) {
        return;
    }
    visible_ = true;
    platformIcon_ = createPlatformTrayIcon();
    if (!platformIcon_) {
        return;
    }
    QObject::connect(platformIcon_.get(), &QPlatformSystemTrayIcon::activated, this,
                     [this](QPlatformSystemTrayIcon::ActivationReason reason) { emit clicked(clickFor(reason)); });
    platformIcon_->init();
    platformIcon_->updateIcon(icon_);
    platformIcon_->updateToolTip(toolTip_);
    attachPlatformMenu();
}

void TrayIcon::attachPlatformMenu() {
    platformMenu_.reset(platformIcon_->createMenu());
    if (!platformMenu_) {
        return;
    }
    for (qsizetype index = 0; index < menu_.size(); ++index) {
        const MenuItem& item = menu_[index];
        QPlatformMenuItem* entry = platformMenuEntries_.emplace_back(platformMenu_->createMenuItem()).get();
        entry->setTag(static_cast<quintptr>(index));
        entry->setIsSeparator(item.key.isEmpty());
        entry->setText(item.label);
        entry->setEnabled(true);
        entry->setVisible(true);
        QObject::connect(entry, &QPlatformMenuItem::activated, this,
                         [this, key = item.key] { emit menuItemChosen(key); });
        platformMenu_->insertMenuItem(entry, nullptr);
    }
    platformIcon_->updateMenu(platformMenu_.get());
}

void TrayIcon::detachPlatformMenu() {
    if (!platformMenu_) {
        return;
    }
    platformIcon_->updateMenu(nullptr);
    for (const std::unique_ptr<QPlatformMenuItem>& entry : platformMenuEntries_) {
        platformMenu_->removeMenuItem(entry.get());
    }
    platformMenuEntries_.clear();
    platformMenu_.reset();
}

void TrayIcon::hide() {
    if (!visible_) {
        return;
    }
    visible_ = false;
    closeMenu();
    if (platformIcon_) {
        QObject::disconnect(platformIcon_.get(), nullptr, this, nullptr);
        detachPlatformMenu();
        platformIcon_->cleanup();
    }
    platformIcon_.reset();
}

void TrayIcon::popUpMenu(const QPoint& globalPos) {
    if (menuOpener_) {
        menuOpener_(globalPos);
        return;
    }
    if (platformMenu_ && owner_) {
        showPlatformTrayMenu(*platformMenu_, *owner_, globalPos);
        return;
    }
    if (!menuWindow_) {
        menuWindow_ = std::make_unique<TrayMenuWindow>(menu_);
        QObject::connect(menuWindow_.get(), &TrayMenuWindow::chosen, this, &TrayIcon::menuItemChosen);
    }
    menuWindow_->popUp(globalPos);
}

bool TrayIcon::menuOpen() const {
    return menuWindow_ && menuWindow_->isVisible();
}

void TrayIcon::closeMenu() {
    if (menuWindow_) {
        menuWindow_->hide();
    }
}

} // namespace quorvel
