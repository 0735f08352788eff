// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <utility>

namespace zfm {

namespace {

// Gives chosen widgets an accessibility interface other than Qt's own. Three tables keyed by
// widget hold what was registered: a menu to show as a child, a role, or a press action. The
// public functions fill them and install clientFactory(), which looks a widget up when Qt asks for
// its interface. An entry goes when its widget is destroyed, as a later widget at the same address
// would otherwise inherit it. The tables have no lock, so they belong to the thread of the
// widgets.
QHash<const QObject *, std::function<QMenu *()>> &popups()
{
    static QHash<const QObject *, std::function<QMenu *()>> p;
    return p;
}

class ClientAccessible : public QAccessibleWidget {
public:
    explicit ClientAccessible(QWidget *client) : QAccessibleWidget(client) {}

    // Must agree with child() and indexOfChild(): with three children of its own and the menu
    // open, the count is 4 and the menu has index 3.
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
    // Asks for the menu anew at each call, so one made after the registration is found, and a
    // hidden one counts as none.
    QMenu *openMenu() const
    {
        const auto it = popups().constFind(object());
        if (it == popups().constEnd())
            return nullptr;
        QMenu *menu = (*it)();
        return menu && menu->isVisible() ? menu : nullptr;
    }
};

QHash<const QObject *, QAccessible::Role> &roles()
{
    static QHash<const QObject *, QAccessible::Role> r;
    return r;
}

QHash<const QObject *, std::function<void()>> &presses()
{
    static QHash<const QObject *, std::function<void()>> p;
    return p;
}

// A label that is pressed as a button is.
class ButtonLabelAccessible : public QAccessibleWidget {
public:
    explicit ButtonLabelAccessible(QWidget *label) : QAccessibleWidget(label, QAccessible::Button) {}
    // The name is the label's text at the moment of asking, so it follows every change of the
    // text.
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            if (const auto *l = qobject_cast<const QLabel *>(object()))
                return l->text();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString &action) override
    {
        if (action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        const auto it = presses().constFind(object());
        if (it != presses().constEnd())
            (*it)();
    }
};

// The order decides for a widget in more than one table: popup, then press, then role. A null
// result leaves the widget to Qt's other factories.
QAccessibleInterface *clientFactory(const QString &, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (popups().contains(object))
        return new ClientAccessible(widget);
    if (presses().contains(object))
        return new ButtonLabelAccessible(widget);
    if (const auto it = roles().constFind(object); it != roles().constEnd())
        return new QAccessibleWidget(widget, *it);
    return nullptr;
}

void installFactory()
{
    // The initialiser of a local static runs once, however many widgets are registered.
    static const bool installed = [] {
        QAccessible::installFactory(clientFactory);
        return true;
    }();
    (void)installed;
}

}   // namespace

void showPopupInTree(QWidget *client, const std::function<QMenu *()> &menu)
{
    installFactory();
    // An interface that Qt has already made for `client` is not dropped here, so this call belongs
    // before the first look at it.
    popups().insert(client, menu);
    QObject::connect(client, &QObject::destroyed, [client] { popups().remove(client); });
}

namespace {

// An interface Qt made for the widget before it was registered (naming a
// widget tells the accessibility layer, which makes one) goes: the next
// look at the widget asks the factory.
void forgetEarlierInterface(QWidget *widget)
{
    // The query makes an interface when there is none, and by now the factory makes the right one.
    // That is why `ours` is tested: just an older one is deleted.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    const bool ours = dynamic_cast<ButtonLabelAccessible *>(iface)
        || (roles().contains(widget) && iface && iface->role() == roles().value(widget));
    if (iface && !ours)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
}

}   // namespace

void named(QWidget *widget, const QString &name, const QString &description)
{
    widget->setAccessibleName(name);
    // An empty description leaves an earlier one in place.
    if (!description.isEmpty())
        widget->setAccessibleDescription(description);
}

void readAs(QWidget *widget, QAccessible::Role role)
{
    installFactory();
    roles().insert(widget, role);
    QObject::connect(widget, &QObject::destroyed, [widget] { roles().remove(widget); });
    forgetEarlierInterface(widget);
}

void readAsButton(QWidget *label, const std::function<void()> &press)
{
    installFactory();
    presses().insert(label, press);
    QObject::connect(label, &QObject::destroyed, [label] { presses().remove(label); });
    forgetEarlierInterface(label);
}

}   // namespace zfm
