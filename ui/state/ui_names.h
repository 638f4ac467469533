#pragma once

// The names every page, dialog, bridge and test uses for the main window's parts. One spelling per
// thing: where another spelling is in circulation it is listed here as the one not to use.
//
// MainWindow (QML singleton `MainWindow`, C++ MainWindowState):
//   view_state (0 library, 1 editor, 2 settings)         not: page
//   hotkey_picking                                       not: capturing_hotkey, hotkey_capturing
//   refocus_counter                                      not: focus_epoch, focus_request
//   clips_summary                                        not: library_summary
//   editor_title: the editor's error line                not: editor_error
//   editor_info                                          not: editor_details
//   editor_clip_title: the clip's title                  not: editor_clip_name
//   export_path: the full path; dialogs show the file name only
//   notice_kind: 0 success or plain, 1 information, 2 error
//   format_time is the one callback with a result; a binding that calls it also reads handler_epoch.
// Globals (QML singletons):
//   MedalState.totp_allowed, recovery_allowed, passkey_allowed   not: has_totp, mfa_totp, ...
//   MedalState.game_query                                        not: upload_game
//   MedalState.upload_link                                       not: uploaded_url
//   MedalState.providers rows: icon, name                        not: provider
//   OverlayState.has_voice                                       not: available
//   OverlayState.aspect                                          not: video_aspect
//   OverlayState.preview_width, preview_height                   not: width_fraction, height_fraction
//   OverlayState.margin_x, margin_y
//   OverlayState.update_preview(position seconds)
//   UpdateState.new_version                                      not: available_version
//   SchemeState.color_scheme (0 none, 1 dark, 2 light), SchemeState.dark
// Shared components:
//   TextLabel: text, colour, font_size, font_weight, horizontal_alignment, vertical_alignment,
//              overflow (TextLabel.Clip / TextLabel.Elide), wrapping        not: color
//   PathIcon: commands, colour, filled, stroke_width                         not: path, color
//   Select: options, current, selected(index); SelectOption per option     not: current_index, model
//   DangerButton: text, clicked()                                            not: ConfirmDialogBody
// Pages and dialogs (QML types of the same name, created by the window while their condition holds):
//   LibraryPage, SettingsPage, EditorPage, DeleteClipDialog, DeleteFromMedalDialog, UploadDialog,
//   ExportDialog. A page reports its size limits through its Layout attached properties.

namespace galvony::ui::names {

// Children of the window, in drawing order; each conditional one sits in a Loader "<name>Slot".
inline constexpr const char* header = "Header";
inline constexpr const char* page_area = "PageArea";
inline constexpr const char* library_page = "LibraryPage";
inline constexpr const char* settings_page = "SettingsPage";
inline constexpr const char* editor_page = "EditorPage";
inline constexpr const char* hotkey_capture_scope = "HotkeyCaptureScope";
inline constexpr const char* update_notice = "UpdateNotice";
inline constexpr const char* notice_panel = "NoticePanel";
inline constexpr const char* delete_clip_dialog = "DeleteClipDialog";
inline constexpr const char* delete_from_medal_dialog = "DeleteFromMedalDialog";
inline constexpr const char* upload_dialog = "UploadDialog";
inline constexpr const char* export_dialog = "ExportDialog";

// The header.
inline constexpr const char* header_logo = "HeaderLogo";
inline constexpr const char* header_title = "HeaderTitle";
inline constexpr const char* status_pill = "StatusPill";
inline constexpr const char* status_dot = "StatusDot";
inline constexpr const char* status_text = "StatusText";
inline constexpr const char* status_line_a = "StatusLineA";
inline constexpr const char* status_line_b = "StatusLineB";
inline constexpr const char* status_separator = "StatusSeparator";
inline constexpr const char* hotkey_chip = "HotkeyChip";
inline constexpr const char* hotkey_text = "HotkeyText";
inline constexpr const char* hotkey_edit_icon = "HotkeyEditIcon";
inline constexpr const char* hotkey_key_capture = "HotkeyKeyCapture";
inline constexpr const char* hotkey_chip_touch = "HotkeyChipTouch";
inline constexpr const char* folder_button = "FolderButton";
inline constexpr const char* settings_button = "SettingsButton";

// The banners.
inline constexpr const char* notice_card = "NoticeCard";
inline constexpr const char* notice_badge = "NoticeBadge";
inline constexpr const char* notice_icon = "NoticeIcon";
inline constexpr const char* notice_text = "NoticeText";
inline constexpr const char* update_notice_card = "UpdateNoticeCard";
inline constexpr const char* update_notice_text = "UpdateNoticeText";
inline constexpr const char* update_notice_button = "UpdateNoticeButton";
inline constexpr const char* update_notice_close = "UpdateNoticeClose";
inline constexpr const char* update_notice_filler = "UpdateNoticeFiller";

// Shared components.
inline constexpr const char* select_option = "SelectOption";
inline constexpr const char* danger_button = "DangerButton";

}  // namespace galvony::ui::names
