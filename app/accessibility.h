// SPDX-License-Identifier: GPL-3.0-or-later
// The result list's context menu where a screen reader finds it. Qt leaves
// popup windows out of an application's accessible children, so a menu
// opened on the list would be drawn but not found in the tree: while it is
// open it is shown as the last child of the window's client area.
#pragma once

#include <QAccessible>
#include <QString>
#include <QWidget>
#include <functional>

class QMenu;

namespace zfm {

// `menu` gives the menu, or none while it does not exist yet.
void showPopupInTree(QWidget *client, const std::function<QMenu *()> &menu);

// What a screen reader is told `widget` is, where Qt's own guess is wrong:
// a window of the program's own (Qt says "filler"), a group of options.
// Before the widget is first looked at.
void readAs(QWidget *widget, QAccessible::Role role);

// What a screen reader says a control is called, and what it does (when
// given).
void named(QWidget *widget, const QString &name, const QString &description = QString());

// A label that takes a click as a button does (the folder box): read as a
// button, named by its text, whose press action clicks it.
void readAsButton(QWidget *label, const std::function<void()> &press);

}   // namespace zfm
