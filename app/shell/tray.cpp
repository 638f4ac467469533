#include "tray.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app_info.h"
#include "notices.h"

namespace galvony {
namespace {

QPointer<QSystemTrayIcon>& slot() {
    static QPointer<QSystemTrayIcon> icon;
    return icon;
}

void run(const std::function<void()>& action) {
    if (action) action();
}

}  // namespace

std::unique_ptr<Tray> Tray::create(TrayActions actions) {
    std::unique_ptr<Tray> tray(new Tray());
    tray->actions_ = std::move(actions);
    tray->menu_ = std::make_unique<QMenu>();
    tray->show_item_ = tray->menu_->addAction(QStringLiteral("Show"));
    tray->clips_folder_item_ = tray->menu_->addAction(QStringLiteral("Clips folder"));
    tray->quit_item_ = tray->menu_->addAction(QStringLiteral("Quit"));

    tray->icon_ = std::make_unique<QSystemTrayIcon>();
    tray->icon_->setIcon(QIcon(QPixmap::fromImage(app_icon_image(32))));
    tray->icon_->setToolTip(QString::fromUtf8(k_product_name));
    tray->icon_->setContextMenu(tray->menu_.get());

    tray->left_click_ = std::make_unique<QTimer>();
    tray->left_click_->setSingleShot(true);
    tray->install_handlers();
    tray->icon_->show();
    return tray;
}

Tray::~Tray() {
    left_click_.reset();
    icon_.reset();
    menu_.reset();
}

void Tray::install_handlers() {
    QObject::connect(show_item_, &QAction::triggered, menu_.get(), [this] { run(actions_.show); });
    QObject::connect(clips_folder_item_, &QAction::triggered, menu_.get(), [this] { run(actions_.open_clips_folder); });
    QObject::connect(quit_item_, &QAction::triggered, menu_.get(), [this] { run(actions_.quit); });

    QObject::connect(left_click_.get(), &QTimer::timeout, menu_.get(), [this] { menu_->popup(QCursor::pos()); });
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, menu_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         switch (reason) {
                             case QSystemTrayIcon::Trigger:
                                 left_click_->start(QApplication::doubleClickInterval());
                                 break;
                             case QSystemTrayIcon::DoubleClick:
                                 left_click_->stop();
                                 run(actions_.show);
                                 break;
                             default:
                                 // The right click's menu is the context menu the tray opens itself.
                                 break;
                         }
                     });
}

void tray_slot_store(QSystemTrayIcon* icon) { slot() = icon; }

QSystemTrayIcon* tray_slot() { return slot().data(); }

void tray_tooltip_set(const QString& text) {
    if (QSystemTrayIcon* icon = slot().data()) icon->setToolTip(text);
}

}  // namespace galvony
