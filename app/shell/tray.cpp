#include "tray.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <utility>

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

// The clicks on the icon that Qt's own tray icon shows in an XEmbed tray host. Left alone, it opens
// the menu on a right press and reports a left click on the press, while the button is still down;
// here a click acts when its button is let go over the icon. The icon's window may come only when a
// tray host appears, so the application's events are watched for it.
class IconClicks : public QObject {
public:
    IconClicks(std::function<void()> pressed, std::function<void(Qt::MouseButton, QPoint)> clicked,
               std::function<void()> double_clicked)
        : pressed_on_(std::move(pressed)), clicked_(std::move(clicked)), double_clicked_(std::move(double_clicked)) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~IconClicks() override {
        if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
    }
    IconClicks(const IconClicks&) = delete;
    IconClicks& operator=(const IconClicks&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
             type != QEvent::MouseButtonDblClick) ||
            !watched->isWidgetType() || !watched->inherits("QSystemTrayIconSys")) {
            return false;
        }
        const auto* mouse = static_cast<const QMouseEvent*>(event);
        const Qt::MouseButton button = mouse->button();
        if (button != Qt::LeftButton && button != Qt::RightButton) return true;
        switch (type) {
            case QEvent::MouseButtonPress:
                pressed_ = button;
                pressed_on_();
                break;
            case QEvent::MouseButtonDblClick:
                pressed_ = button;
                // Its release ends the double click, not a click of its own.
                double_ = true;
                if (button == Qt::LeftButton) double_clicked_();
                break;
            default: {
                const bool click = button == pressed_ && !double_;
                pressed_ = Qt::NoButton;
                double_ = false;
                // Let go away from the icon: no click.
                if (click && static_cast<const QWidget*>(watched)->rect().contains(mouse->position().toPoint())) {
                    clicked_(button, mouse->globalPosition().toPoint());
                }
                break;
            }
        }
        return true;
    }

private:
    std::function<void()> pressed_on_;
    std::function<void(Qt::MouseButton, QPoint)> clicked_;
    std::function<void()> double_clicked_;
    Qt::MouseButton pressed_ = Qt::NoButton;
    bool double_ = false;
};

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
    clicks_.reset();
    left_click_.reset();
    icon_.reset();
    menu_.reset();
}

void Tray::install_handlers() {
    QObject::connect(show_item_, &QAction::triggered, menu_.get(), [this] { run(actions_.show); });
    QObject::connect(clips_folder_item_, &QAction::triggered, menu_.get(), [this] { run(actions_.open_clips_folder); });
    QObject::connect(quit_item_, &QAction::triggered, menu_.get(), [this] { run(actions_.quit); });

    QObject::connect(left_click_.get(), &QTimer::timeout, menu_.get(), [this] { menu_->popup(left_click_at_); });
    const auto left_clicked = [this](QPoint at) {
        left_click_at_ = at;
        left_click_->start(QApplication::doubleClickInterval());
    };
    const auto double_clicked = [this] {
        left_click_->stop();
        run(actions_.show);
    };
    clicks_ = std::make_unique<IconClicks>(
        // Whatever this press turns out to be, no menu opens while its button is down.
        [this] { left_click_->stop(); },
        [this, left_clicked](Qt::MouseButton button, QPoint at) {
            if (button == Qt::LeftButton) {
                left_clicked(at);
            } else {
                menu_->popup(at);
            }
        },
        double_clicked);
    // A tray host that speaks for the icon itself (over D-Bus) reports its clicks here, and opens the
    // context menu on its own.
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, menu_.get(),
                     [left_clicked, double_clicked](QSystemTrayIcon::ActivationReason reason) {
                         switch (reason) {
                             case QSystemTrayIcon::Trigger:
                                 left_clicked(QCursor::pos());
                                 break;
                             case QSystemTrayIcon::DoubleClick:
                                 double_clicked();
                                 break;
                             default:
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
