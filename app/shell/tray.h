#pragma once

#include <QPoint>
#include <QString>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QObject;
class QSystemTrayIcon;
class QTimer;

namespace galvony {

// What the tray's menu items and clicks do; each runs on the UI thread.
struct TrayActions {
    std::function<void()> show;               // "Show", and a double click on the icon
    std::function<void()> open_clips_folder;  // "Clips folder"
    std::function<void()> quit;               // "Quit"
};

// The notification-area icon with its menu "Show", "Clips folder", "Quit". A left or a right click
// opens the menu when the button is let go; a double click shows the window instead, so a single left
// click waits for the double-click interval before the menu opens.
class Tray {
public:
    // Tooltip "Galvony", the 32 × 32 program icon; shown at once (a tray host that appears later
    // still gets it).
    static std::unique_ptr<Tray> create(TrayActions actions);
    // The icon leaves the notification area first, then the menu goes.
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    QSystemTrayIcon& icon() { return *icon_; }
    QMenu& menu() { return *menu_; }
    QAction& show_item() { return *show_item_; }
    QAction& clips_folder_item() { return *clips_folder_item_; }
    QAction& quit_item() { return *quit_item_; }

private:
    Tray() = default;
    void install_handlers();

    TrayActions actions_;
    std::unique_ptr<QMenu> menu_;
    QAction* show_item_ = nullptr;  // owned by the menu
    QAction* clips_folder_item_ = nullptr;
    QAction* quit_item_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QTimer> left_click_;
    // Where the menu of a left click opens once no double click has come.
    QPoint left_click_at_;
    std::unique_ptr<QObject> clicks_;
};

// The UI thread's tray icon, so the status can reach its tooltip. It does not own the icon and
// forgets it when the icon is destroyed.
void tray_slot_store(QSystemTrayIcon* icon);
QSystemTrayIcon* tray_slot();

// Sets the tooltip of the icon in the slot; nothing without one.
void tray_tooltip_set(const QString& text);

}  // namespace galvony
