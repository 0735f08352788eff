// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing the target folder.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

namespace zfm {

inline const QString kPickerTitle = QStringLiteral("フォルダを指定してください。");

// Shows a modal folder chooser over `owner` with `title`, starting at `start`
// (no preselection when empty); the chosen folder, or nothing on cancel.
using FolderDialog = std::function<std::optional<QString>(QWidget *owner, const QString &title, const QString &start)>;

FolderDialog systemFolderDialog();

// The folder the user picks, starting from `start` trimmed of spaces, or
// `start` exactly as given when the user cancels.
QString browseFolder(QWidget *owner, const QString &start, const FolderDialog &dialog);

}   // namespace zfm
