// SPDX-License-Identifier: GPL-3.0-or-later
#include "about/form2.h"

#include "about/twips.h"
#include "version.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

namespace zfm {

namespace {

// Builds a small window of fixed size with labels and an OK button, placed by rectangles in twips.
// The constructor makes the controls with the help of label() and namedFont(), then ends with
// load(), which puts the running program's file name and version over two of the design texts.
// showCentredOver() places the finished window and makes it visible. Closing it also deletes it,
// so it must be created with new, and a pointer kept to it is dead afterwards.
QLabel *label(QWidget *parent, const char *name, const QString &text, const QRect &r,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(r);
    l->setAlignment(align);
    return l;
}

QFont namedFont(const char *family, double points)
{
    QFont f(QString::fromUtf8(family));
    f.setPointSizeF(points);
    return f;
}

}   // namespace

Form2::Form2(QWidget *owner)
    : QWidget(owner, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("About " ZFM_NAME));
    setWindowIcon(QIcon());
    // 4680 by 2835 twips at 15 to the pixel: 312 by 189 pixels.
    setFixedSize(twipsRect(0, 0, 4680, 2835).size());

    Command1 = new QPushButton(QStringLiteral("OK"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setGeometry(twipsRect(1800, 2400, 975, 375));
    Command1->setDefault(true);
    connect(Command1, &QPushButton::clicked, this, &QWidget::close);

    Label4 = label(this, "Label4", QStringLiteral("意味も無く意味の無いファイルを作ります。"),
                   twipsRect(240, 1320, 4095, 855), Qt::AlignHCenter | Qt::AlignTop);
    Label4->setAutoFillBackground(true);
    Label4->setWordWrap(true);
    Label3_1 = label(this, "Label3_1", QStringLiteral("Ver"), twipsRect(3960, 240, 855, 255));
    Label3_0 = label(this, "Label3_0", QStringLiteral("Ver"), twipsRect(3600, 240, 375, 255));
    Label3_1->setFont(namedFont("ＭＳ Ｐゴシック", 12));
    Label3_0->setFont(namedFont("ＭＳ Ｐゴシック", 12));
    Label1_1 = label(this, "Label1_1", QStringLiteral("ZindrelFileMaker Ver1.0"), twipsRect(120, 720, 4455, 375),
                     Qt::AlignHCenter | Qt::AlignTop);
    QFont narrow = namedFont("Arial Narrow", 15.75);
    narrow.setStretch(QFont::Condensed);   // the look of the family where it is missing
    Label1_1->setFont(narrow);
    Label1_1->setAutoFillBackground(true);
    // Starts from the label's own palette, so that just the text colour changes and the background
    // filled above stays as it was.
    QPalette red = Label1_1->palette();
    red.setColor(QPalette::WindowText, QColor(0xFF, 0x00, 0x00));
    Label1_1->setPalette(red);
    Label1_0 = label(this, "Label1_0", QStringLiteral("ZindrelFileMaker "), twipsRect(240, 120, 3135, 375));
    QFont black = namedFont("Arial Black", 15.75);
    black.setWeight(QFont::Black);
    Label1_0->setFont(black);

    // OK is the only control that takes the focus.
    for (QLabel *l : {Label4, Label3_1, Label3_0, Label1_1, Label1_0}) {
        l->setFocusPolicy(Qt::NoFocus);
        l->lower();
    }
    Command1->setFocus();
    // Last, because load() writes into labels that must exist by then.
    load();
}

QString Form2::programFileCaption()
{
    // The last suffix is dropped before the new one goes on: "tool.bin" gives "tool.EXE".
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName() + QStringLiteral(".EXE");
}

QString Form2::versionCaption()
{
    return QString::number(ZFM_VERSION_MAJOR) + u'.' + QString::number(ZFM_VERSION_MINOR);
}

void Form2::load()
{
    Label1_1->setText(programFileCaption());
    Label3_1->setText(versionCaption());
}

void Form2::showCentredOver(QWidget *owner)
{
    const QRect o = owner->frameGeometry();
    // For an owner of 600 by 400 at 0,0 the centre is 299,199, and less half of 312 by 189 that
    // gives 143,105. The owner must be a window itself: a child's geometry counts from its parent,
    // not the screen.
    move(o.center() - QPoint(width() / 2, height() / 2));
    show();
    raise();
    activateWindow();
}

}   // namespace zfm
