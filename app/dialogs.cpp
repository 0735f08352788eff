// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace zfm {

namespace {

// Takes the title from the top-level window that holds `owner`, so a box opened over a child
// widget is titled too; without an owner the title is empty.
QString titleOver(QWidget *owner)
{
    return owner ? owner->window()->windowTitle() : QString();
}

// Qt's file dialogs report Cancel as an empty path; it becomes none here, so callers need not test
// for an empty string.
std::optional<QString> chosen(const QString &path)
{
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

}   // namespace

Dialogs Dialogs::system()
{
    Dialogs d;
    d.message = [](QWidget *owner, const QString &text) {
        QMessageBox box(QMessageBox::NoIcon, titleOver(owner), text, QMessageBox::Ok, owner);
        box.setTextFormat(Qt::PlainText);   // a path is shown as it is
        box.exec();
    };
    d.ask = [](QWidget *owner, const QString &text) {
        QMessageBox box(QMessageBox::Warning, titleOver(owner), text, QMessageBox::Yes | QMessageBox::No, owner);
        box.setTextFormat(Qt::PlainText);
        // Enter pressed without a look at the text answers No.
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    };
    d.folder = systemFolderDialog();
    d.openFile = [](QWidget *owner, const FileQuestion &q) {
        return chosen(QFileDialog::getOpenFileName(owner, q.title, q.start, q.filter));
    };
    d.saveFile = [](QWidget *owner, const FileQuestion &q) {
        return chosen(QFileDialog::getSaveFileName(owner, q.title, q.start, q.filter));
    };
    d.choose = [](QWidget *owner, const QString &title, const QStringList &items) -> std::optional<int> {
        bool ok = false;
        // The list is not editable, so the text that comes back is one of `items`.
        const QString item = QInputDialog::getItem(owner, title, title, items, 0, false, &ok);
        if (!ok)
            return std::nullopt;
        // The dialog gives the text, not its place; the first match is taken, so {"a", "b", "a"}
        // can never give 2.
        return static_cast<int>(items.indexOf(item));
    };
    d.openDocument = desktopOpener();
    return d;
}

}   // namespace zfm
