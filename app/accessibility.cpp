// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QMenu>
#include <QPointer>

namespace zfm {

namespace {

QHash<const QObject *, std::function<QMenu *()>> &popups()
{
    static QHash<const QObject *, std::function<QMenu *()>> p;
    return p;
}

class ClientAccessible : public QAccessibleWidget {
public:
    explicit ClientAccessible(QWidget *client) : QAccessibleWidget(client) {}

    int childCount() const override { return QAccessibleWidget::childCount() + (openMenu() ? 1 : 0); }
    QAccessibleInterface *child(int index) const override
    {
        const int own = QAccessibleWidget::childCount();
        if (index < own)
            return QAccessibleWidget::child(index);
        QMenu *menu = openMenu();
        return index == own && menu ? QAccessible::queryAccessibleInterface(menu) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (QMenu *menu = openMenu(); menu && child && child->object() == menu)
            return QAccessibleWidget::childCount();
        return QAccessibleWidget::indexOfChild(child);
    }

private:
    QMenu *openMenu() const
    {
        const auto it = popups().constFind(object());
        if (it == popups().constEnd())
            return nullptr;
        QMenu *menu = (*it)();
        return menu && menu->isVisible() ? menu : nullptr;
    }
};

QAccessibleInterface *clientFactory(const QString &, QObject *object)
{
    if (object && object->isWidgetType() && popups().contains(object))
        return new ClientAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

}   // namespace

void showPopupInTree(QWidget *client, const std::function<QMenu *()> &menu)
{
    static const bool installed = [] {
        QAccessible::installFactory(clientFactory);
        return true;
    }();
    (void)installed;
    popups().insert(client, menu);
    QObject::connect(client, &QObject::destroyed, [client] { popups().remove(client); });
}

}   // namespace zfm
