// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/form1.h"

#include "about/form2.h"
#include "about/twips.h"
#include "app/accessibility.h"
#include "app/icon.h"
#include "app/rules.h"
#include "app/widgets.h"
#include "app/windowtexts.h"
#include "jobs/history.h"
#include "jobs/runrecord.h"
#include "storage/fileslot.h"
#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/storageerror.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QScrollBar>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace zfm {

namespace {

constexpr int kClientLeft = 5295, kClientTop = 5400, kClientWidth = 3585, kClientHeight = 2580;
constexpr int kListTop = 3600;

enum LabelStyle { Opaque = 0, Transparent = 1, RightAligned = 2, Boxed = 4 };

template <class W>
W *place(W *w, const char *name, int l, int t, int wd, int h)
{
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(twipsRect(l, t, wd, h));
    return w;
}

template <class L = FitLabel>
L *label(QWidget *parent, const char *name, const QString &text, int l, int t, int w, int h, int style)
{
    auto *lab = place(new L(text, parent), name, l, t, w, h);
    // Paths and the user's texts are shown as they are: never guessed as rich text.
    lab->setTextFormat(Qt::PlainText);
    lab->setAlignment((style & RightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
    if (style & Boxed) {
        // A flat single-line border on the system's window colours.
        lab->setFrameShape(QFrame::Box);
        lab->setLineWidth(1);
        lab->setBackgroundRole(QPalette::Base);
        lab->setForegroundRole(QPalette::Text);
        lab->setAutoFillBackground(true);
    } else {
        lab->setAutoFillBackground(!(style & Transparent));
    }
    return lab;
}

// The named family where it is installed, else the user-interface font of the
// same size, which is what a missing family falls back to anyway. Asking for a
// family that is not there would make Qt sort every installed font for it.
QFont uiGothic(const char *family, const QFont &base)
{
    QFont f(base);
    const QString name = QString::fromUtf8(family);
    static const QStringList installed = QFontDatabase::families();
    if (installed.contains(name))
        f.setFamily(name);
    f.setPointSizeF(9);
    return f;
}

QScrollBar *scrollBar(QWidget *parent, const char *name, int l, int t, int w, int h)
{
    auto *s = place(new QScrollBar(Qt::Horizontal, parent), name, l, t, w, h);
    s->setRange(0, 12);
    s->setSingleStep(1);
    s->setPageStep(1);
    return s;
}

QLineEdit *textBox(QWidget *parent, const char *name, const char *text, int l, int t, int w, int h)
{
    auto *e = place(new QLineEdit(QString::fromLatin1(text), parent), name, l, t, w, h);
    e->setAlignment(Qt::AlignRight);
    return e;
}

// Labels and the shape lie beneath every other control of their container;
// within each layer an earlier row lies above a later one.
void stack(const QList<QWidget *> &rows)
{
    auto isLower = [](QWidget *w) { return qobject_cast<QLabel *>(w) || qobject_cast<ShapeWidget *>(w); };
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (isLower(*it))
            (*it)->raise();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (!isLower(*it))
            (*it)->raise();
}

// The folder that holds the program. Qt gives an empty path when that
// folder's name is not UTF-8; the name as it decodes (with U+FFFD for the
// bytes that are not) then shows what it is, and the jobs refuse it by name.
QString programFolder()
{
    QString dir = QCoreApplication::applicationDirPath();
    if (!dir.isEmpty())
        return dir;
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf))
        return dir;
    const QString exe = QString::fromUtf8(buf, n);
    return exe.left(std::max<qsizetype>(1, exe.lastIndexOf(u'/')));
}

// The bytes the system knows a folder by, or none when it cannot be named.
QByteArray nativePathOrEmpty(const QString &path)
{
    try {
        return nativePath(path);
    } catch (const StorageError &) {
        return {};
    }
}

// Runs a command for a standard key on the widget it watches.
class KeyCommand : public QObject {
public:
    KeyCommand(QKeySequence::StandardKey key, std::function<void()> command, QObject *parent)
        : QObject(parent), m_key(key), m_command(std::move(command))
    {
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress || !static_cast<QKeyEvent *>(event)->matches(m_key))
            return false;
        m_command();
        return true;
    }

private:
    QKeySequence::StandardKey m_key;
    std::function<void()> m_command;
};

// Tab into a group of options lands on the checked one, as on every desktop.
class EnterAtChecked : public QObject {
public:
    EnterAtChecked(std::vector<QRadioButton *> options, QObject *parent)
        : QObject(parent), m_options(std::move(options))
    {
        for (QRadioButton *o : m_options)
            o->installEventFilter(this);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::FocusIn)
            return false;
        const Qt::FocusReason why = static_cast<QFocusEvent *>(event)->reason();
        auto *option = static_cast<QRadioButton *>(watched);
        if ((why != Qt::TabFocusReason && why != Qt::BacktabFocusReason) || option->isChecked())
            return false;
        for (QRadioButton *o : m_options)
            if (o->isChecked() && o->isVisible()) {
                o->setFocus(why);
                return true;
            }
        return false;
    }

private:
    std::vector<QRadioButton *> m_options;
};

// The window's jobs tell their run records, which its saved CSV starts with.
MakerSeams withRunRecords(MakerSeams seams)
{
    seams.program = QStringLiteral("zindrelfilemaker");
    return seams;
}

}   // namespace

WindowSeams WindowSeams::system()
{
    WindowSeams s;
    s.dialogs = Dialogs::system();
    // The event loop ends; the job, told to end, stops within a step of the
    // drive as the window goes (~Form1), its run's end recorded.
    s.quitNow = [] { QCoreApplication::quit(); };
    return s;
}

Form1::Form1(WindowSeams seams, QWidget *parent)
    : QMainWindow(parent,
                  Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                      | Qt::WindowCloseButtonHint),
      m_seams(std::move(seams)), m_jobs({*this, [this](const std::vector<JobEvent> &events) { showEvents(events); },
                                         [this] { emit jobEventsWaiting(); }, [this](const JobCommand &c) { act(c); }}),
      m_maker(m_jobs.settings(), m_jobs, nullptr, withRunRecords(m_seams.job))
{
    // What a job tells reaches the window on the window's own thread.
    connect(
        this, &Form1::jobEventsWaiting, this, [this] { m_jobs.drain(); }, Qt::QueuedConnection);
    setWindowTitle(kAppTitle);
    setWindowIcon(appIcon());
    // The design's controls are sized for a 9 pt user-interface font.
    QFont designFont = font();
    designFont.setPointSizeF(9);
    setFont(designFont);
    buildDesign();
    buildMenu();
    buildListActions();
    connectRules();
    load();
}

Form1::~Form1()
{
    // The job ends within a step of the drive, before the maker it runs goes.
    m_jobs.end();
    m_jobs.join();
}

void Form1::buildDesign()
{
    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    showPopupInTree(client, [this]() -> QMenu * { return m_listMenu; });
    setCentralWidget(client);

    // Top-level controls in stacking order, top to bottom.
    List1 = place(new QListWidget(client), "List1", 120, kListTop, 3375, 1140);
    // Every line has the font's height: a new line costs the same however
    // many the list holds, instead of all of them being measured again.
    List1->setUniformItemSizes(true);
    // Beyond the design: the results can be copied, saved and drawn.
    List1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(List1, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { listMenu()->popup(List1->viewport()->mapToGlobal(at)); });
    Command3 = place(new QPushButton(QStringLiteral("Stop"), client), "Command3", 2520, 2040, 975, 255);
    Check2 = place(new FitCheckBox(QStringLiteral("FlgmentFile"), client), "Check2", 240, 2880, 1455, 255);
    checkRndm = place(new FitCheckBox(QStringLiteral("RndData"), client), "checkRndm", 1200, 2280, 975, 255);
    Command2 = place(new QPushButton(QStringLiteral("Del Files"), client), "Command2", 2520, 2280, 975, 255);
    Check1 = place(new FitCheckBox(QStringLiteral("Fill Disk"), client), "Check1", 1200, 2040, 975, 255);
    Frame1 = place(new QFrame(client), "Frame1", 0, 600, 3615, 1335);
    Command1 = place(new QPushButton(QStringLiteral("Make"), client), "Command1", 120, 2040, 975, 495);
    Frame2 = place(new QFrame(client), "Frame2", 120, 2880, 3375, 615);
    Label7_1 = label(client, "Label7_1", QStringLiteral("Free"), 120, 240, 495, 255, Transparent);
    Label7_0 = label(client, "Label7_0", QStringLiteral("Path"), 120, 0, 495, 255, Transparent);
    Labelcomp = label(client, "Labelcomp", QStringLiteral("0 Files complete"), 240, 1320, 2535, 255,
                      Transparent | RightAligned);
    Shape1 = place(new ShapeWidget(client), "Shape1", 2160, 2040, 375, 255);
    Label6 = label(client, "Label6", QStringLiteral("+"), 480, 960, 255, 255, Transparent);
    Label5 = label(client, "Label5", QStringLiteral("byte"), 1560, 960, 855, 255, Transparent);
    Label4 = label(client, "Label4", QStringLiteral("1Gbyte X"), 360, 720, 855, 255, Transparent);
    FillD = label(client, "FillD", QStringLiteral("0"), 480, 960, 975, 255, Transparent | RightAligned);
    Count4G = label(client, "Count4G", QStringLiteral("0"), 1200, 720, 735, 255, Transparent);
    LabelFree = label(client, "LabelFree", QStringLiteral("Free"), 480, 240, 3015, 255, Boxed);
    LabelPath = label<ClickLabel>(client, "LabelPath", QStringLiteral("Path"), 480, 0, 3015, 255, Boxed);
    LabelTime = label(client, "LabelTime", QStringLiteral("Time"), 2160, 2640, 1215, 255, RightAligned);
    stack({List1,     Command3, Check2, checkRndm, Command2, Check1, Frame1,  Command1,  Frame2,    Label7_1, Label7_0,
           Labelcomp, Shape1,   Label6, Label5,    Label4,   FillD,  Count4G, LabelFree, LabelPath, LabelTime});

    Label7_0->setFont(uiGothic("MS UI Gothic", font()));
    Label7_1->setFont(uiGothic("MS UI Gothic", font()));
    LabelFree->setFont(uiGothic("MS UI Gothic", font()));
    LabelPath->setFont(uiGothic("ＭＳ ゴシック", font()));
    LabelPath->setCursor(Qt::PointingHandCursor);
    Shape1->setFillColour(window::kShapeColour);
    Shape1->hide();

    // The size and count settings; an opaque frame without a border that
    // covers the fill plan while it is shown.
    Frame1->setFrameShape(QFrame::NoFrame);
    Frame1->setAutoFillBackground(true);
    Option1[1] = place(new FitRadioButton(QStringLiteral("Kbyte"), Frame1), "Option1_1", 1800, 360, 735, 255);
    Option1[0] = place(new FitRadioButton(QStringLiteral("byte"), Frame1), "Option1_0", 1080, 360, 735, 255);
    Option1[2] = place(new FitRadioButton(QStringLiteral("Mbyte"), Frame1), "Option1_2", 2520, 360, 855, 255);
    HScroll1 = scrollBar(Frame1, "HScroll1", 1440, 0, 1575, 255);
    Text1 = textBox(Frame1, "Text1", "1024", 120, 0, 1215, 270);
    HScroll2 = scrollBar(Frame1, "HScroll2", 1440, 720, 1575, 255);
    Text2 = textBox(Frame1, "Text2", "1", 120, 720, 735, 270);
    Option1[3] = place(new FitRadioButton(QStringLiteral("Gbyte"), Frame1), "Option1_3", 4800, 240, 855, 255);
    Label1 = label(Frame1, "Label1", QStringLiteral("1"), 120, 360, 495, 255, RightAligned);
    Label2 = label(Frame1, "Label2", QStringLiteral("KByte"), 600, 360, 495, 255, Opaque);
    LabelFsize = label(Frame1, "LabelFsize", QStringLiteral("64"), 2880, 0, 495, 255, RightAligned);
    Label3 = label(Frame1, "Label3", QStringLiteral("Files"), 960, 840, 495, 255, Opaque);
    LabelT = label(Frame1, "LabelT", QStringLiteral("1024byte"), 120, 1080, 1695, 255, RightAligned);
    LabelTs = label(Frame1, "LabelTs", QStringLiteral("1Kbyte"), 1920, 1080, 1095, 255, RightAligned);
    // byte, Kbyte and Mbyte as one group a screen reader names, in a clear
    // box of their own that covers just them; one choice among the four.
    m_units = new QWidget(Frame1);
    m_units->setObjectName(QStringLiteral("UnitOptions"));
    m_units->setAccessibleName(QStringLiteral("Unit of the file size"));
    readAs(m_units, QAccessible::Grouping);
    QRect unitsBox;
    for (int i = 0; i < 3; ++i)
        unitsBox |= Option1[i]->geometry();
    m_units->setGeometry(unitsBox);
    auto *unitChoice = new QButtonGroup(this);
    for (int i = 0; i < 4; ++i) {
        if (i < 3) {
            const QRect at = Option1[i]->geometry().translated(-unitsBox.topLeft());
            Option1[i]->setParent(m_units);
            Option1[i]->setGeometry(at);
        }
        unitChoice->addButton(Option1[i], i);
    }
    stack({Option1[1], Option1[0], Option1[2]});
    stack({m_units, HScroll1, Text1, HScroll2, Text2, Option1[3], Label1, Label2, LabelFsize, Label3, LabelT, LabelTs});
    Option1[1]->setChecked(true);
    Option1[0]->setProperty("tag", QStringLiteral("1"));
    Option1[3]->hide();
    LabelFsize->hide();

    // The split setting, shown only for fragmented files.
    Frame2->setFrameStyle(QFrame::Box | QFrame::Sunken);
    Text3 = textBox(Frame2, "Text3", "1", 120, 240, 735, 270);
    HScroll3 = scrollBar(Frame2, "HScroll3", 1440, 240, 1575, 255);
    Label8 = label(Frame2, "Label8", QStringLiteral("Splite"), 960, 360, 495, 255, Transparent);
    stack({Text3, HScroll3, Label8});
    Frame2->hide();

    keepCaptionsClear(client);
    keepCaptionsClear(Frame1);
    keepCaptionsClear(Frame2);
    // The fill plan's remainder is right-aligned in a box that starts under
    // the "+": a long remainder stops short of it.
    FillD->setContentsMargins(Label6->fontMetrics().horizontalAdvance(Label6->text()) + 2, 0, 0, 0);

    // The folder label comes last, after the designed chain: it opens the
    // folder picker from the keyboard (Enter or Space) as a click does.
    QWidget *order[] = {Command1, Text2,     HScroll2, Text1,    HScroll1, Option1[2], Option1[1], Option1[0], Check1,
                        Command2, checkRndm, Check2,   HScroll3, Text3,    Command3,   List1,      LabelPath};
    // Every control takes focus before the chain is set: setTabOrder leaves
    // out a widget that cannot take focus at that moment. The unit options
    // are one Tab stop, as an option group is; arrow keys move within it.
    for (QWidget *w : order)
        if (!qobject_cast<QLineEdit *>(w) && !qobject_cast<QListWidget *>(w))
            w->setFocusPolicy(Qt::StrongFocus);
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
    new EnterAtChecked({Option1[0], Option1[1], Option1[2], Option1[3]}, this);
    nameForScreenReaders();

    connect(Command1, &QPushButton::clicked, this, &Form1::make);
    connect(Command2, &QPushButton::clicked, this, &Form1::delFiles);
    connect(Command3, &QPushButton::clicked, this, &Form1::stop);
    connect(checkRndm, &QCheckBox::toggled, this, [this](bool) { m_jobs.send(cmd::SetData{data()}); });
    connect(LabelPath, &ClickLabel::clicked, this, &Form1::pickFolder);
}

void Form1::buildMenu()
{
    QMenu *file = menuBar()->addMenu(QStringLiteral("File"));
    file->setObjectName(QStringLiteral("mnFile"));
    mnMake = file->addAction(QStringLiteral("Make"));
    mnDel = file->addAction(QStringLiteral("DeleteFile"));
    mnEnd = file->addAction(QStringLiteral("End"));
    mnReadMe = menuBar()->addAction(QStringLiteral("ReadMe"));
    mnAbout = menuBar()->addAction(QStringLiteral("About"));
    mnMake->setObjectName(QStringLiteral("mnMake"));
    mnDel->setObjectName(QStringLiteral("mnDel"));
    mnEnd->setObjectName(QStringLiteral("mnEnd"));
    mnReadMe->setObjectName(QStringLiteral("mnReadMe"));
    mnAbout->setObjectName(QStringLiteral("mnAbout"));
    mnMake->setObjectName(QStringLiteral("mnMake"));
    mnDel->setObjectName(QStringLiteral("mnDel"));
    mnEnd->setObjectName(QStringLiteral("mnEnd"));
    mnReadMe->setObjectName(QStringLiteral("mnReadMe"));
    mnAbout->setObjectName(QStringLiteral("mnAbout"));
    connect(mnMake, &QAction::triggered, Command1, &QPushButton::click);
    connect(mnDel, &QAction::triggered, Command2, &QPushButton::click);
    connect(mnEnd, &QAction::triggered, this, &Form1::end);
    connect(mnReadMe, &QAction::triggered, this, &Form1::openReadMe);
    connect(mnAbout, &QAction::triggered, this, &Form1::showAbout);
}

void Form1::connectRules()
{
    connect(Check1, &QCheckBox::toggled, this, &Form1::fillDiskClicked);
    connect(Check2, &QCheckBox::toggled, this, &Form1::fragmentClicked);
    connect(HScroll1, &QScrollBar::valueChanged, this,
            [this](int v) { writeText(Text1, rules::sizeText(unitIndex(), v)); });
    connect(HScroll2, &QScrollBar::valueChanged, this,
            [this](int v) { writeText(Text2, rules::countText(v, Check2->isChecked())); });
    connect(HScroll3, &QScrollBar::valueChanged, this, [this](int v) { Text3->setText(rules::splitText(v)); });
    for (int i = 0; i < 3; ++i)
        connect(Option1[i], &QRadioButton::toggled, this, [this, i](bool on) {
            if (on)
                unitClicked(i);
        });
    connect(Text1, &QLineEdit::textChanged, this, &Form1::sizeTextChanged);
    connect(Text2, &QLineEdit::textChanged, this, &Form1::countTotal);
    fillDiskClicked();   // as the window starts: the fill plan under Frame1
}

// In the design some boxes overlap the right end of a caption beside them
// ("Path" and "Free" under the folder and free-space boxes): each caption
// fits in the part that is its own, the geometry staying as designed.
void Form1::keepCaptionsClear(QWidget *container)
{
    const QObjectList &children = container->children();
    for (QObject *o : children) {
        auto *label = qobject_cast<FitLabel *>(o);
        if (!label)
            continue;
        const QRect own = label->geometry();
        int covered = 0;
        for (QObject *other : children) {
            const auto *w = qobject_cast<QWidget *>(other);
            if (!w || w == label || w->isHidden())
                continue;
            if (const auto *l = qobject_cast<const QLabel *>(w); l && !l->autoFillBackground())
                continue;   // a transparent label takes no room
            const QRect over = w->geometry().intersected(own);
            if (over.height() * 2 >= own.height() && w->geometry().left() > own.left())
                covered = std::max(covered, own.right() - w->geometry().left() + 1);
        }
        if (covered > 0) {
            const QMargins m = label->contentsMargins();
            label->setContentsMargins(m.left(), m.top(), std::max(m.right(), covered), m.bottom());
        }
    }
}

void Form1::nameForScreenReaders()
{
    // Inputs: a name in the program's words.
    const std::pair<QWidget *, const char *> inputs[] = {
        {Text1, "File size in bytes"},
        {Text2, "Number of files"},
        {Text3, "Pieces per fragmented file"},
        {HScroll1, "File size, in powers of two of the unit"},
        {HScroll2, "Number of files, in powers of two"},
        {HScroll3, "Pieces per fragmented file, in powers of two"},
        {List1, "Results of the last run"},
        {Shape1, "Busy"},
    };
    for (const auto &[w, name] : inputs)
        w->setAccessibleName(QString::fromLatin1(name));
    // Labels that show a value keep it as their name, so that it is what a
    // screen reader reads; their description says what the value is.
    const std::pair<QLabel *, const char *> values[] = {
        {LabelPath, "The folder the junk files go to; Enter or a click chooses another"},
        {LabelFree, "Free space on the folder's drive"},
        {Label1, "The file size in the chosen unit"},
        {LabelT, "All files together, in bytes"},
        {LabelTs, "All files together, in a unit"},
        {LabelTime, "Time the last run took"},
        {LabelFsize, "Megabytes of the file written so far"},
        {Count4G, "Fill Disk: files of 1 Gbyte"},
        {FillD, "Fill Disk: bytes of the last file"},
        {Labelcomp, "Fill Disk: files complete"},
    };
    for (const auto &[l, description] : values)
        l->setAccessibleDescription(QString::fromLatin1(description));
    // The switches, with what each does.
    Check1->setAccessibleDescription(QStringLiteral("Fill the drive's free space with files of 1 Gbyte instead"));
    Check2->setAccessibleDescription(
        QStringLiteral("Grow the files piece by piece, side by side, so that their pieces interleave on the drive"));
    checkRndm->setAccessibleDescription(QStringLiteral("Write a random byte pattern instead of zero bytes"));
    // The folder box is pressed as a button is: it opens the folder picker.
    readAsButton(LabelPath, [this] { pickFolder(); });
}

void Form1::load()
{
    // The client area (below the menu bar) at its designed place and size.
    const QSize client(twipsToPx(kClientWidth), twipsToPx(kClientHeight));
    const int menuHeight = menuBar()->sizeHint().height();
    // setGeometry places the window's own area, not the frame a window
    // manager adds around it (move would place the frame).
    setGeometry(twipsToPx(kClientLeft), std::max(0, twipsToPx(kClientTop) - menuHeight), client.width(),
                client.height() + menuHeight);

    const QString own = programFolder();
    LabelPath->setText(
        rules::startFolder(own, ::access(nativePathOrEmpty(own).constData(), W_OK) == 0, QDir::homePath()));
    LabelFree->setText(freeCaption(m_maker.freeNow(LabelPath->text())));
    m_maker.refreshFillPlan(LabelPath->text());
    m_maker.random().seedFromClock();
    Command1->setFocus();
}

void Form1::writeText(QLineEdit *box, const QString &text)
{
    // Writing a box from a rule is a change of it, so the rules chain, also
    // when the text comes out as it was (the box then says nothing itself).
    if (box->text() != text) {
        box->setText(text);
        return;
    }
    if (box == Text1)
        sizeTextChanged();
    else if (box == Text2)
        countTotal();
}

int Form1::unitIndex() const
{
    return static_cast<int>(toNumber(Option1[0]->property("tag").toString()));
}

void Form1::fillDiskClicked()
{
    const bool plan = Check1->isChecked();
    Frame1->setVisible(!plan);
    // The fill plan's labels lie under Frame1 while it is shown: hidden with
    // it, so that a screen reader does not report them as showing.
    for (QLabel *l : {Count4G, FillD, Label4, Label5, Label6, Labelcomp})
        l->setVisible(plan);
}

void Form1::fragmentClicked()
{
    Frame2->setVisible(Check2->isChecked());
    writeText(Text2, rules::countText(HScroll2->value(), Check2->isChecked()));
}

void Form1::unitClicked(int i)
{
    Option1[0]->setProperty("tag", QString::number(i));
    Label2->setText(Option1[i]->text());
    writeText(Text1, rules::sizeText(i, HScroll1->value()));
}

void Form1::sizeTextChanged()
{
    Label1->setText(rules::label1Text(Text1->text(), unitIndex()));
    countTotal();
}

void Form1::countTotal()
{
    const QStringList units{Option1[0]->text(), Option1[1]->text(), Option1[2]->text(), Option1[3]->text()};
    const rules::Totals t = rules::totals(Text1->text(), Text2->text(), Label1->text(), unitIndex(), units);
    LabelT->setText(t.labelT);
    LabelTs->setText(t.labelTs);
}

void Form1::applyListHeight(double clientHeightTwips)
{
    const double h = rules::listHeightTwips(clientHeightTwips, kListTop);
    QRect g = List1->geometry();
    g.setHeight(twipsToPx(h));
    List1->setGeometry(g);
}

double Form1::clientHeightTwips() const
{
    return isMinimized() ? 0.0 : centralWidget()->height() * 15.0;
}

void Form1::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    applyListHeight(clientHeightTwips());
}

void Form1::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        applyListHeight(clientHeightTwips());
}

void Form1::closeEvent(QCloseEvent *event)
{
    // A running job writes nothing more and stops waiting for the drive
    // within a step; the open file keeps what it holds, and the program ends.
    m_closing = true;
    const bool running = m_jobs.busy();
    m_jobs.end();
    if (m_about)
        m_about->close();
    event->accept();
    if (running && m_seams.quitNow)
        m_seams.quitNow();
}

// --- commands ---

void Form1::make()
{
    m_jobs.drain();   // the last job shown to its end first
    m_jobs.start([this](const StopToken &stop) { m_maker.make(stop); });   // ignored while a job runs
}

void Form1::stop()
{
    m_jobs.stop();
}

void Form1::delFiles()
{
    // While a job runs, at its next event point: it holds the folder and the file.
    m_jobs.send(cmd::DelFiles{folder()});
}

void Form1::act(const JobCommand &c)
{
    if (const auto *del = std::get_if<cmd::DelFiles>(&c))
        m_maker.delFiles(del->folder);
    else if (const auto *d = std::get_if<cmd::SetData>(&c))
        m_maker.rndChanged(d->data == DataKind::Random);
}

void Form1::pickFolder()
{
    // The design opens the picker inside an event point: a running job waits
    // at its next one until the picker closes, then writes into the folder
    // chosen.
    const bool running = m_jobs.busy();
    if (running)
        m_jobs.send(cmd::Hold{});
    LabelPath->setText(browseFolder(this, LabelPath->text(), m_seams.dialogs.folder));
    QCoreApplication::processEvents();   // a close while the picker was open
    // The plan as the folder stands at the picker's close, before a held
    // job goes on and writes its next file.
    if (!m_closing)
        m_maker.refreshFillPlan(folder());
    if (running) {
        m_jobs.send(cmd::SetFolder{LabelPath->text()});
        m_jobs.send(cmd::Release{});
    }
}

void Form1::showAbout()
{
    if (m_about) {
        m_about->show();
        m_about->raise();
        m_about->activateWindow();
        return;
    }
    m_about = new Form2(this);
    m_about->showCentredOver(this);
}

void Form1::buildListActions()
{
    m_copy = new QAction(QStringLiteral("Copy"), List1);
    m_copy->setObjectName(QStringLiteral("mnCopy"));
    m_copy->setShortcut(QKeySequence::Copy);
    m_copy->setShortcutContext(Qt::WidgetShortcut);
    m_copy->setEnabled(false);
    // Ctrl+C with the list focused copies as the menu does (the list's own
    // copy would take only the current line).
    List1->installEventFilter(new KeyCommand(
        QKeySequence::Copy, [this] { copyLines(); }, List1));
    connect(m_copy, &QAction::triggered, this, &Form1::copyLines);
    m_saveCsv = new QAction(QStringLiteral("Save as CSV\u2026"), List1);
    m_saveCsv->setObjectName(QStringLiteral("mnSaveCsv"));
    connect(m_saveCsv, &QAction::triggered, this, &Form1::saveCsv);
    m_graphItem = new QAction(QStringLiteral("Speed graph"), List1);
    m_graphItem->setObjectName(QStringLiteral("mnSpeedGraph"));
    connect(m_graphItem, &QAction::triggered, this, &Form1::showSpeedGraph);
    m_checkItem = new QAction(QStringLiteral("Check drive\u2026"), List1);
    m_checkItem->setObjectName(QStringLiteral("mnCheckDrive"));
    connect(m_checkItem, &QAction::triggered, this, &Form1::showCheckWindow);
    m_speedItem = new QAction(QStringLiteral("Speed test\u2026"), List1);
    m_speedItem->setObjectName(QStringLiteral("mnSpeedTest"));
    connect(m_speedItem, &QAction::triggered, this, &Form1::showSpeedWindow);
}

QMenu *Form1::listMenu()
{
    if (!m_listMenu) {   // made when first asked for: the window starts without it
        m_listMenu = new QMenu(List1);
        m_listMenu->setObjectName(QStringLiteral("ListMenu"));
        m_listMenu->addActions({m_copy, m_saveCsv, m_graphItem, m_checkItem, m_speedItem});
    }
    m_copy->setEnabled(List1->count() > 0);
    m_saveCsv->setEnabled(!m_log.empty());
    return m_listMenu;
}

void Form1::copyLines()
{
    QStringList lines;
    const QList<QListWidgetItem *> chosen = List1->selectedItems();
    if (chosen.isEmpty()) {
        for (int i = 0; i < List1->count(); ++i)
            lines << List1->item(i)->text();
    } else {
        for (int i = 0; i < List1->count(); ++i)
            if (List1->item(i)->isSelected())
                lines << List1->item(i)->text();
    }
    if (!lines.isEmpty())
        QGuiApplication::clipboard()->setText(lines.join(u'\n') + u'\n');
}

void Form1::saveCsv()
{
    if (m_log.empty())
        return;
    const std::optional<QString> path =
        m_seams.dialogs.saveFile(this,
                                 {QStringLiteral("Save as CSV"), saveFolder() + QStringLiteral("/" ZFM_NAME ".csv"),
                                  QStringLiteral("CSV files (*.csv)")});
    if (!path)
        return;
    QSaveFile f(*path);
    const QByteArray text = m_log.csv().toUtf8();
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit()) {
        message(QStringLiteral("Cannot write %1: %2").arg(*path, f.errorString()));
        return;
    }
    m_lastSaveFolder = QFileInfo(*path).absolutePath();
}

QString Form1::saveFolder() const
{
    return m_lastSaveFolder.isEmpty() ? folder() : m_lastSaveFolder;
}

void Form1::showSpeedGraph()
{
    if (!m_graph) {
        m_graph = new SpeedGraph(m_log, m_seams.dialogs, this);
        m_graph->setSaveFolder([this] { return saveFolder(); },
                               [this](const QString &saved) { m_lastSaveFolder = QFileInfo(saved).absolutePath(); });
    }
    m_graph->show();
    m_graph->raise();
    m_graph->activateWindow();
}

void Form1::showCheckWindow()
{
    // The folder of the window as it stands; the check has its own Change.
    if (!m_check)
        m_check = new CheckWindow(LabelPath->text(), m_seams.dialogs, this);
    else
        m_check->setFolder(LabelPath->text());
    m_check->show();
    m_check->raise();
    m_check->activateWindow();
}

void Form1::showSpeedWindow()
{
    // The folder of the window as it stands, as Check drive takes it.
    if (!m_speed)
        m_speed = new SpeedWindow(LabelPath->text(), m_seams.dialogs, this);
    else
        m_speed->setFolder(LabelPath->text());
    m_speed->show();
    m_speed->raise();
    m_speed->activateWindow();
}

void Form1::openReadMe()
{
    // The opener may say it failed after this window is gone.
    openReadme(m_seams.dialogs.openDocument, [self = QPointer<Form1>(this)](const QString &text) {
        if (self)
            self->message(text);
    });
}

void Form1::end()
{
    close();
    QCoreApplication::quit();
}

// --- JobSettings ---

Job Form1::job() const
{
    return Check2->isChecked() ? Job::Fragment : Check1->isChecked() ? Job::Fill : Job::Make;
}

JobSizes Form1::sizes() const
{
    return window::sizesFromTexts(Text1->text(), Text2->text(), Text3->text());
}

QString Form1::folder() const
{
    return LabelPath->text();
}

DataKind Form1::data() const
{
    return checkRndm->isChecked() ? DataKind::Random : DataKind::Zero;
}

// --- the job's events ---

void Form1::showEvents(const std::vector<JobEvent> &events)
{
    unsigned parts = 0;
    for (const JobEvent &e : events) {
        keepRecord(e);
        parts |= window::apply(m_face, e);
        const QString text = std::visit(Overloaded{
                                            [](const ev::Failure &f) { return f.text; },
                                            [](const ev::Warning &w) { return w.text; },
                                            [this](const ev::Refused &r) {
                                                const QString shown = r.refusal.setting() == Refusal::Size
                                                    ? Text1->text()
                                                    : r.refusal.setting() == Refusal::Count ? Text2->text()
                                                                                            : Text3->text();
                                                return refusalText(r.refusal, shown);
                                            },
                                            [](const ev::SizeOver &) { return QStringLiteral("Size Over"); },
                                            [](const auto &) { return QString(); },
                                        },
                                        e);
        if (!text.isEmpty()) {
            showFace(std::exchange(parts, 0U));   // the box shows the window as it stands
            message(text);
        }
    }
    showFace(parts);
}

void Form1::showFace(unsigned parts)
{
    if (parts & window::kList) {
        if (std::exchange(m_face.listCleared, false)) {
            List1->clear();
            m_copy->setEnabled(false);
        }
        if (!m_face.lines.isEmpty()) {
            List1->addItems(m_face.lines);
            m_face.lines.clear();
            m_copy->setEnabled(true);
        }
    }
    if (parts & window::kShape) {
        Shape1->setFillColour(m_face.colour);
        Shape1->setVisible(m_face.shapeShown);
    }
    if (parts & window::kFsize)
        LabelFsize->setText(m_face.fsize);
    if (parts & window::kFsizeShown)
        LabelFsize->setVisible(m_face.fsizeShown);
    if (parts & window::kPlan) {
        Count4G->setText(m_face.count4G);
        FillD->setText(m_face.fillD);
    }
    if (parts & window::kComp)
        Labelcomp->setText(m_face.comp);
    if (parts & window::kTimeAndFree) {
        LabelTime->setText(m_face.time);
        LabelFree->setText(m_face.free);
    }
    // A job sets the counter once per file: the box, and its rules, take
    // the last of what came at once.
    if ((parts & window::kText2) && m_face.text2)
        writeText(Text2, *std::exchange(m_face.text2, std::nullopt));
}

void Form1::keepRecord(const JobEvent &e)
{
    std::visit(Overloaded{
                   [this](const ev::Begun &) { m_log.clear(); },
                   // What runs, where and when: the saved CSV starts with it, as zfm's does.
                   [this](const ev::RunStarted &r) { m_log.runStarted(r.run); },
                   [this](const ev::FileDone &r) { m_log.fileDone(r.record); },
                   [this](const ev::ChunkDone &r) { m_log.chunkDone(r.record); },
                   [this](const ev::JobDone &r) {
                       m_log.jobDone(r.record);
                       if (!r.record.refused)
                           keepInHistory();
                   },
                   [](const auto &) {},
               },
               e);
}

void Form1::keepInHistory()
{
    // As zfm keeps its runs, unless ZFM_NO_HISTORY=1. The window waits a
    // moment at most for another writer; a history it cannot write is said
    // once a session, and the results stay in the list as ever.
    QString why;
    if (!keepRun(m_log, defaultHistoryPath(), 1000, &why) && !m_historyWarned) {
        m_historyWarned = true;
        message(QStringLiteral("This run is not kept in the history: %1. Its results are in the list as ever "
                               "(ZFM_NO_HISTORY=1 keeps runs out of the history).")
                    .arg(shownText(why)));
    }
}

void Form1::message(const QString &text)
{
    m_seams.dialogs.message(this, text);
}

}   // namespace zfm
