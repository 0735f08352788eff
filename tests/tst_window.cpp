// SPDX-License-Identifier: GPL-3.0-or-later
// The real main window under the offscreen platform: its design, the
// settings rules, the commands and the About window. Dialogs go through seams.
#include "about/form2.h"
#include "about/readme.h"
#include "app/form1.h"
#include "app/rules.h"
#include "app/widgets.h"
#include "cli/options.h"
#include "cli/terminal.h"
#include "jobs/history.h"
#include "jobs/recordfields.h"
#include "jobs/results.h"
#include "storage/formats.h"
#include "tests/support/insidewindow.h"
#include "tests/support/readings.h"
#include "tests/support/testfs.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QChartView>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

using namespace zfm;
using namespace zfm::test;

namespace {

// The window's controls, found by their objectNames as a user's tools would.
template <class T>
T *find(QObject &root, const QString &name)
{
    T *c = root.findChild<T *>(name);
    if (!c)
        qFatal("no control %s", qPrintable(name));
    return c;
}

struct Controls {
    QListWidget *List1;
    QPushButton *Command1, *Command2, *Command3;
    QCheckBox *Check1, *Check2, *checkRndm;
    QFrame *Frame1, *Frame2;
    QLabel *Label7_0, *Label7_1, *Labelcomp, *Label6, *Label5, *Label4, *FillD, *Count4G, *LabelFree, *LabelTime,
        *Label1, *Label2, *LabelFsize, *Label3, *LabelT, *LabelTs, *Label8;
    ClickLabel *LabelPath;
    ShapeWidget *Shape1;
    QScrollBar *HScroll1, *HScroll2, *HScroll3;
    QLineEdit *Text1, *Text2, *Text3;
    QAction *mnMake, *mnDel, *mnEnd, *mnReadMe, *mnAbout;
    QRadioButton *Option1[4];

    explicit Controls(Form1 &f)
    {
        List1 = find<QListWidget>(f, QStringLiteral("List1"));
        Command1 = find<QPushButton>(f, QStringLiteral("Command1"));
        Command2 = find<QPushButton>(f, QStringLiteral("Command2"));
        Command3 = find<QPushButton>(f, QStringLiteral("Command3"));
        Check1 = find<QCheckBox>(f, QStringLiteral("Check1"));
        Check2 = find<QCheckBox>(f, QStringLiteral("Check2"));
        checkRndm = find<QCheckBox>(f, QStringLiteral("checkRndm"));
        Frame1 = find<QFrame>(f, QStringLiteral("Frame1"));
        Frame2 = find<QFrame>(f, QStringLiteral("Frame2"));
        Label7_0 = find<QLabel>(f, QStringLiteral("Label7_0"));
        Label7_1 = find<QLabel>(f, QStringLiteral("Label7_1"));
        Labelcomp = find<QLabel>(f, QStringLiteral("Labelcomp"));
        Label6 = find<QLabel>(f, QStringLiteral("Label6"));
        Label5 = find<QLabel>(f, QStringLiteral("Label5"));
        Label4 = find<QLabel>(f, QStringLiteral("Label4"));
        FillD = find<QLabel>(f, QStringLiteral("FillD"));
        Count4G = find<QLabel>(f, QStringLiteral("Count4G"));
        LabelFree = find<QLabel>(f, QStringLiteral("LabelFree"));
        LabelTime = find<QLabel>(f, QStringLiteral("LabelTime"));
        Label1 = find<QLabel>(f, QStringLiteral("Label1"));
        Label2 = find<QLabel>(f, QStringLiteral("Label2"));
        LabelFsize = find<QLabel>(f, QStringLiteral("LabelFsize"));
        Label3 = find<QLabel>(f, QStringLiteral("Label3"));
        LabelT = find<QLabel>(f, QStringLiteral("LabelT"));
        LabelTs = find<QLabel>(f, QStringLiteral("LabelTs"));
        Label8 = find<QLabel>(f, QStringLiteral("Label8"));
        LabelPath = find<ClickLabel>(f, QStringLiteral("LabelPath"));
        Shape1 = find<ShapeWidget>(f, QStringLiteral("Shape1"));
        HScroll1 = find<QScrollBar>(f, QStringLiteral("HScroll1"));
        HScroll2 = find<QScrollBar>(f, QStringLiteral("HScroll2"));
        HScroll3 = find<QScrollBar>(f, QStringLiteral("HScroll3"));
        Text1 = find<QLineEdit>(f, QStringLiteral("Text1"));
        Text2 = find<QLineEdit>(f, QStringLiteral("Text2"));
        Text3 = find<QLineEdit>(f, QStringLiteral("Text3"));
        mnMake = find<QAction>(f, QStringLiteral("mnMake"));
        mnDel = find<QAction>(f, QStringLiteral("mnDel"));
        mnEnd = find<QAction>(f, QStringLiteral("mnEnd"));
        mnReadMe = find<QAction>(f, QStringLiteral("mnReadMe"));
        mnAbout = find<QAction>(f, QStringLiteral("mnAbout"));
        for (int i = 0; i < 4; ++i)
            Option1[i] = find<QRadioButton>(f, QStringLiteral("Option1_%1").arg(i));
    }
};

// A window whose dialogs answer without blocking.
struct Window {
    QStringList messages;
    QStringList pickerStarts;
    std::optional<QString> pickerAnswer;
    std::function<void()> whilePicking;   // what happens while the picker is open
    QStringList choices;   // what the last choice offered
    std::optional<int> choice;
    QList<QUrl> opened;
    QStringList saveAsked;
    std::optional<QString> saveAnswer;
    std::optional<QString> csvToAdd, pngAnswer;
    int quits = 0;   // End or the close box while a job ran
    bool viewer = true;   // a program to show text files is there
    int viewerFails = 0;   // the exit status it ends with later, when not 0
    Readings readings;
    Form1 form{seams()};
    Controls c{form};

    WindowSeams seams()
    {
        WindowSeams s;
        Dialogs &d = s.dialogs;
        d.message = [this](QWidget *, const QString &t) { messages << t; };
        d.ask = [this](QWidget *, const QString &t) {
            messages << t;
            return false;
        };
        d.folder = [this](QWidget *owner, const QString &title, const QString &start) {
            if (owner == &form && title == kPickerTitle)
                pickerStarts << start;
            if (whilePicking)
                whilePicking();
            return pickerAnswer;
        };
        d.openDocument = [this](const QUrl &u, const std::function<void(int)> &failed) {
            opened << u;
            if (viewerFails)
                failed(viewerFails);
            return viewer;
        };
        d.openFile = [this](QWidget *, const FileQuestion &) { return csvToAdd; };
        d.choose = [this](QWidget *, const QString &, const QStringList &items) {
            choices = items;
            return choice;
        };
        d.saveFile = [this](QWidget *, const FileQuestion &q) {
            saveAsked << q.start;
            return q.filter.contains(QStringLiteral("*.png")) ? pngAnswer : saveAnswer;
        };
        s.job = readings.seams();
        s.quitNow = [this] { ++quits; };
        return s;
    }
};

// Make returns as soon as its job has started: a test waits for the job to
// end and for the window to have shown all it told. A generous bound: how
// fast the job runs is not what these tests measure.
bool jobEnded(Form1 &f)
{
    QElapsedTimer t;
    t.start();
    while (inspect(f).busy() && t.elapsed() < 120000)
        QTest::qWait(1);
    QCoreApplication::processEvents();
    inspect(f).showJobEvents();
    return !inspect(f).busy();
}

// Holds a job in its first free-space reading until released, so that a
// test acts at a known point of it: before its first file.
class Gate {
public:
    FreeSpaceFn reading()
    {
        return [this](const QString &path) {
            pass();
            return getFreeSpace(path);
        };
    }
    // Waits here until the gate is open.
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_reached = true;
        m_wake.notify_all();
        m_wake.wait(lock, [&] { return m_open; });
    }
    bool reached()
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, std::chrono::seconds(60), [&] { return m_reached; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_reached = false, m_open = false;
};

QStringList listLines(const QListWidget *list)
{
    QStringList lines;
    for (int i = 0; i < list->count(); ++i)
        lines << list->item(i)->text();
    return lines;
}

}   // namespace

class TstWindow : public QObject {
    Q_OBJECT
private slots:
    void designAtStart();
    void answersWhileTheDriveIsSlow();
    void plainTextEverywhere();
    void withoutDisplay();
    void screenReaderNames();
    void folderFromTheKeyboard();
    void startFolder_data();
    void startFolder();
    void sameSettingsBothWays_data();
    void sameSettingsBothWays();
    void stacking();
    void tabOrder_data();
    void tabOrder();
    void valuesShowWhole_data();
    void valuesShowWhole();
    void rules_data();
    void rules();
    void modeBoxes();
    void listFollowsHeight_data();
    void listFollowsHeight();
    void makeWithDesignedSettings();
    void makeFromMenuAndSizeOver();
    void stopButton();
    void fragmentsAndDelete();
    void fillDiskShowsPlan();
    void rndDataOffResetsBuffer();
    void resultsMenu();
    void graphComparesRuns();
    void endDuringJob();
    void runRecordOfTheJob();
    void folderPicker();
    void pickerDuringJob();
    void runsKeptInHistory();
    void aboutWindow();
    void readMeOrder_data();
    void readMeOrder();
    void readMe();
    void desktopOpenerWatched_data();
    void desktopOpenerWatched();
};

void TstWindow::designAtStart()
{
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    QCOMPARE(f.windowTitle(), QStringLiteral("ZindrelFileMaker"));
    QVERIFY(!(f.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(f.windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(c.LabelPath->text(), QCoreApplication::applicationDirPath());
    QVERIFY(c.LabelFree->text().startsWith(' '));
    QVERIFY(c.LabelFree->text().endsWith(" Mbyte Free"));
    bool ok = false;
    c.Count4G->text().toDouble(&ok);
    QVERIFY(ok);
    QCOMPARE(c.Text1->text(), QStringLiteral("1024"));
    QCOMPARE(c.Text2->text(), QStringLiteral("1"));
    QCOMPARE(c.Text3->text(), QStringLiteral("1"));
    QCOMPARE(c.Label1->text(), QStringLiteral("1"));
    QCOMPARE(c.Label2->text(), QStringLiteral("KByte"));
    QCOMPARE(c.LabelT->text(), QStringLiteral("1024byte"));
    QCOMPARE(c.LabelTs->text(), QStringLiteral("1Kbyte"));
    QCOMPARE(c.Labelcomp->text(), QStringLiteral("0 Files complete"));
    QCOMPARE(c.LabelTime->text(), QStringLiteral("Time"));
    QVERIFY(c.Option1[1]->isChecked());
    QCOMPARE(c.Option1[0]->property("tag").toString(), QStringLiteral("1"));
    QVERIFY(c.Option1[3]->isHidden());
    QVERIFY(c.Shape1->isHidden() && c.LabelFsize->isHidden() && c.Frame2->isHidden());
    QCOMPARE(c.Shape1->fillColour(), 0xFF80FFu);
    QCOMPARE(c.Command1->geometry(), QRect(8, 136, 65, 33));
    QCOMPARE(c.Text1->geometry(), QRect(8, 0, 81, 18));
    QCOMPARE(c.List1->geometry().top(), 240);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(f.centralWidget()->mapToGlobal(QPoint(0, 0)), QPoint(353, 360));   // the client area, not the frame
    QCOMPARE(c.mnMake->text(), QStringLiteral("Make"));
    QCOMPARE(c.mnDel->text(), QStringLiteral("DeleteFile"));
    QCOMPARE(c.mnEnd->text(), QStringLiteral("End"));
    QCOMPARE(c.mnReadMe->text(), QStringLiteral("ReadMe"));
    QCOMPARE(c.mnAbout->text(), QStringLiteral("About"));
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(f.centralWidget()->size(), QSize(239, 172));   // 3585 x 2580 twips
    QCOMPARE(f.focusWidget(), c.Command1);
    // Tab order from Make through the settings.
    QCOMPARE(c.Command1->nextInFocusChain(), c.Text2);
}

void TstWindow::stacking()
{
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    const QObjectList top = f.centralWidget()->children();
    auto z = [&](QObject *o) { return top.indexOf(o); };   // later children lie above
    for (QLabel *label : {c.Count4G, c.FillD, c.Label4, c.Label5, c.Label6, c.Labelcomp})
        QVERIFY2(z(c.Frame1) > z(label), qPrintable(label->objectName()));
    QVERIFY(z(c.Check2) > z(c.Frame2));
    QVERIFY(z(c.List1) > z(c.Command3));
    QVERIFY(z(c.LabelFree) > z(c.LabelPath));   // among labels, the earlier row lies above
    QVERIFY(z(c.Command1) > z(c.LabelTime));
    // What Frame1 covers is not showing, to a screen reader either; Fill Disk uncovers it.
    f.show();
    const QList<QLabel *> plan{c.Count4G, c.FillD, c.Label4, c.Label5, c.Label6, c.Labelcomp};
    for (QLabel *label : plan)
        QVERIFY2(!label->isVisible(), qPrintable(label->objectName()));
    c.Check1->setChecked(true);
    for (QLabel *label : plan)
        QVERIFY2(label->isVisible(), qPrintable(label->objectName()));
}

void TstWindow::tabOrder_data()
{
    QTest::addColumn<bool>("fragment");
    QTest::addColumn<int>("unit");   // the checked unit option
    QTest::addColumn<QStringList>("chain");
    // The unit options are one Tab stop, entered at the checked one.
    auto head = [](const char *option) {
        return QStringList{"Command1", "Text2",  "HScroll2", "Text1",     "HScroll1",
                           option,     "Check1", "Command2", "checkRndm", "Check2"};
    };
    QTest::newRow("FlgmentFile off") << false << 1
                                     << head("Option1_1") + QStringList{"Command3", "List1", "LabelPath", "Command1"};
    QTest::newRow("FlgmentFile on") << true << 1
                                    << head("Option1_1")
            + QStringList{"HScroll3", "Text3", "Command3", "List1", "LabelPath", "Command1"};
    QTest::newRow("byte checked") << false << 0
                                  << head("Option1_0") + QStringList{"Command3", "List1", "LabelPath", "Command1"};
    QTest::newRow("Mbyte checked") << false << 2
                                   << head("Option1_2") + QStringList{"Command3", "List1", "LabelPath", "Command1"};
}

void TstWindow::tabOrder()
{
    QFETCH(bool, fragment);
    QFETCH(int, unit);
    QFETCH(QStringList, chain);
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    f.resize(f.width(), f.height() + 200);   // taller, as in use
    f.show();
    f.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    if (fragment)
        c.Check2->setChecked(true);
    c.Option1[unit]->setChecked(true);
    c.Command1->setFocus();
    QStringList seen{QApplication::focusWidget()->objectName()};
    for (int i = 1; i < chain.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(seen, chain);
}

void TstWindow::valuesShowWhole_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    // The longest value each box shows for sizes up to 2^42 bytes, counts up
    // to 8192 and remainders of 10 digits, and the designed captions.
    const std::pair<const char *, const char *> rows[] = {{"Label1", "4096.0"},
                                                          {"Label1", "1024.0"},
                                                          {"Label1", "2097152.0"},
                                                          {"Label1", "4294967296.0"},
                                                          {"Label1", "4398046511104.0"},
                                                          {"Label2", "KByte"},
                                                          {"Label2", "Mbyte"},
                                                          {"Label2", "Gbyte"},
                                                          {"LabelT", "3.6028797018964E+16byte"},
                                                          {"LabelT", "92186044416byte"},
                                                          {"LabelTs", "34359738368Mbyte"},
                                                          {"LabelTs", "4095.99Gbyte"},
                                                          {"FillD", "1073741823"},
                                                          {"FillD", "999999999"},
                                                          {"Count4G", "102400"},
                                                          {"LabelFsize", "4194240"},
                                                          {"LabelTime", "2,147,483,647mSec"},
                                                          {"LabelFree", " 4194304.12 Mbyte Free"},
                                                          {"Labelcomp", "65536Files complete"},
                                                          {"Label3", "Files"},
                                                          {"Label8", "Splite"},
                                                          {"Label4", "1Gbyte X"},
                                                          {"Label5", "byte"},
                                                          {"Label6", "+"},
                                                          {"Label7_0", "Path"},
                                                          {"Label7_1", "Free"}};
    for (const auto &[control, text] : rows)
        QTest::addRow("%s %s", control, text) << QString::fromLatin1(control) << QString::fromLatin1(text);
    for (const char *button : {"Check1", "Check2", "checkRndm", "Option1_0", "Option1_1", "Option1_2"})
        QTest::addRow("%s caption", button) << QString::fromLatin1(button) << QString();
}

void TstWindow::valuesShowWhole()
{
    QFETCH(QString, control);
    QFETCH(QString, text);
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    if (auto *b = f.findChild<QAbstractButton *>(control)) {
        // Beside the indicator, the caption as it is drawn.
        const double needs = QFontMetricsF(b->font()).horizontalAdvance(b->text()) * captionFit(b).x;
        QVERIFY2(needs <= captionRoom(b) + 0.01,
                 qPrintable(QStringLiteral("%1 needs %2 px, has %3").arg(b->text()).arg(needs).arg(captionRoom(b))));
        return;
    }
    auto *label = f.findChild<FitLabel *>(control);
    QVERIFY(label);
    // The fill plan shows with Fill Disk on, when Frame1 no longer covers it.
    if (label->parentWidget() == f.centralWidget() && label->geometry().intersects(c.Frame1->geometry()))
        c.Check1->setChecked(true);
    const QRect designed = label->geometry();
    label->setText(text);
    QCOMPARE(label->geometry(), designed);   // the box keeps its place and size
    // The part of the box that is its own: an opaque control beside it may
    // overlap its right end, as the Path and Free boxes overlap their
    // captions; a caption there would run into it. Transparent labels take
    // no room.
    int shownRight = designed.right();
    for (QObject *sibling : label->parentWidget()->children()) {
        const auto *above = qobject_cast<QWidget *>(sibling);
        if (!above || above == label || !above->isVisible())
            continue;
        if (const auto *l = qobject_cast<const QLabel *>(above); l && !l->autoFillBackground())
            continue;
        const QRect over = above->geometry().intersected(designed);
        if (over.height() * 2 >= designed.height() && above->geometry().left() > designed.left())
            shownRight = std::min(shownRight, above->geometry().left() - 1);
    }
    const QRect text_ = label->textRect();
    const int room = std::min(text_.right(), shownRight - designed.left()) - text_.left() + 1;
    // The text as it is drawn: in the label's font, scaled to fit.
    const QFontMetricsF metrics(label->font());
    const TextFit fit = label->textFit();
    const double needs = metrics.horizontalAdvance(text) * fit.x;
    QVERIFY2(needs <= room + 0.01,
             qPrintable(QStringLiteral("\"%1\" needs %2 px, has %3").arg(text).arg(needs).arg(room)));
    // Whole lines: no descender cut off at the bottom.
    const double high = metrics.height() * fit.y;
    QVERIFY2(high <= text_.height() + 0.01,
             qPrintable(QStringLiteral("\"%1\" needs %2 px high, has %3").arg(text).arg(high).arg(text_.height())));
    // A pixel of background at the box's left edge, before the first digit.
    const QImage shown = label->grab().toImage();
    label->setText(QString());
    const QImage empty = label->grab().toImage();
    label->setText(text);
    const int edge = label->contentsRect().left();
    for (int y = 0; y < shown.height(); ++y)
        QVERIFY2(shown.pixel(edge, y) == empty.pixel(edge, y),
                 qPrintable(QStringLiteral("\"%1\" touches the left edge of %2").arg(text, control)));
    if (control == u"FillD")   // stops short of the "+" beside it
        QVERIFY(label->geometry().right() - needs
                >= c.Label6->geometry().left() + c.Label6->fontMetrics().horizontalAdvance(u'+'));
}

void TstWindow::rules_data()
{
    QTest::addColumn<int>("unit");   // -1: leave Kbyte
    QTest::addColumn<int>("scroll1");
    QTest::addColumn<int>("scroll2");
    QTest::addColumn<QString>("typed1");   // empty: not typed
    QTest::addColumn<QString>("typed2");
    QTest::addColumn<QStringList>("expected");   // Text1, Label1, LabelT, LabelTs, Text2, Label2
    QTest::addColumn<int>("unitAfter");   // clicked after the typing; -1: none
    QTest::newRow("Mbyte at 0") << 2 << 0 << 0 << ""
                                << "" << QStringList{"1048576", "1.0", "1048576byte", "1Mbyte", "1", "Mbyte"} << -1;
    QTest::newRow("Mbyte at 12, count 2")
        << 2 << 12 << 1 << ""
        << "" << QStringList{"4294967296", "4096.0", "8589934592byte", "8Gbyte", "2", "Mbyte"} << -1;
    QTest::newRow("byte at 12") << 0 << 12 << 0 << ""
                                << "" << QStringList{"4096", "4096.0", "4096byte", "4096byte", "1", "byte"} << -1;
    QTest::newRow("4096 x 4096 Kbyte rises once")
        << -1 << 12 << 12 << ""
        << "" << QStringList{"4194304", "4096.0", "17179869184byte", "16384Mbyte", "4096", "KByte"} << -1;
    QTest::newRow("typed 1000, count 3") << -1 << 0 << 0 << "1000"
                                         << "3" << QStringList{"1000", "1.0", "3000byte", "3Kbyte", "3", "KByte"} << -1;
    QTest::newRow("typed 5000") << -1 << 0 << 0 << "5000"
                                << "" << QStringList{"5000", "4.9", "5000byte", "4.9Kbyte", "1", "KByte"} << -1;
    QTest::newRow("4.5 x 1000") << -1 << 0 << 0 << "4608"
                                << "1000" << QStringList{"4608", "4.5", "4608000byte", "4.39Mbyte", "1000", "KByte"}
                                << -1;
    QTest::newRow("count as a running job shows it")
        << -1 << 0 << 0 << ""
        << "3/16" << QStringList{"1024", "1", "3072byte", "3Kbyte", "3/16", "KByte"} << -1;
    QTest::newRow("count without a number")
        << -1 << 0 << 0 << ""
        << "abc" << QStringList{"1024", "1", "0byte", "0Kbyte", "abc", "KByte"} << -1;
    QTest::newRow("size not a number") << -1 << 0 << 0 << "2048 bytes"
                                       << "" << QStringList{"2048 bytes", "2.0", "2048byte", "2Kbyte", "1", "KByte"}
                                       << -1;
    QTest::newRow("typed size replaced by the unit")
        << 0 << 3 << 0 << ""
        << "" << QStringList{"8", "8.0", "8byte", "8byte", "1", "byte"} << -1;
    // A unit click writes Text1 again; its rule runs even when the text comes out the same.
    QTest::newRow("typed 1024 under byte, then Kbyte")
        << 0 << 0 << 0 << "1024"
        << "" << QStringList{"1024", "1.0", "1024byte", "1Kbyte", "1", "Kbyte"} << 1;
    QTest::newRow("typed 1048576 under Kbyte, then Mbyte")
        << 1 << 0 << 0 << "1048576"
        << "" << QStringList{"1048576", "1.0", "1048576byte", "1Mbyte", "1", "Mbyte"} << 2;
}

void TstWindow::rules()
{
    QFETCH(int, unit);
    QFETCH(int, scroll1);
    QFETCH(int, scroll2);
    QFETCH(QString, typed1);
    QFETCH(QString, typed2);
    QFETCH(QStringList, expected);
    QFETCH(int, unitAfter);
    Window w;
    Controls &c = w.c;
    if (unit >= 0)
        c.Option1[unit]->click();
    c.HScroll1->setValue(scroll1);
    c.HScroll2->setValue(scroll2);
    if (!typed1.isEmpty())
        c.Text1->setText(typed1);
    if (!typed2.isEmpty())
        c.Text2->setText(typed2);
    if (unitAfter >= 0)
        c.Option1[unitAfter]->click();
    QCOMPARE((QStringList{c.Text1->text(), c.Label1->text(), c.LabelT->text(), c.LabelTs->text(), c.Text2->text(),
                          c.Label2->text()}),
             expected);
}

void TstWindow::modeBoxes()
{
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    f.show();
    c.HScroll2->setValue(3);
    QCOMPARE(c.Text2->text(), QStringLiteral("8"));
    c.Check2->click();
    QVERIFY(c.Frame2->isVisible());
    QCOMPARE(c.Text2->text(), QStringLiteral("16"));   // FlgmentFile doubles the count
    QCOMPARE(c.LabelT->text(), QStringLiteral("16384byte"));
    c.HScroll2->setValue(0);
    QCOMPARE(c.Text2->text(), QStringLiteral("2"));
    c.HScroll3->setValue(12);
    QCOMPARE(c.Text3->text(), QStringLiteral("8192"));
    c.Check2->click();
    QVERIFY(!c.Frame2->isVisible());
    QCOMPARE(c.Text2->text(), QStringLiteral("1"));

    c.Text1->setText("777");
    c.Check1->click();   // Fill Disk shows the fill plan in place of the settings
    QVERIFY(!c.Frame1->isVisible() && !c.Text1->isVisible() && c.Count4G->isVisible());
    c.Check1->click();
    QVERIFY(c.Frame1->isVisible());
    QCOMPARE(c.Text1->text(), QStringLiteral("777"));
}

void TstWindow::listFollowsHeight_data()
{
    QTest::addColumn<double>("client");
    QTest::addColumn<int>("height");
    QTest::newRow("designed 2580") << 2580.0 << 75;   // |2580 - 3600 - 100| = 1120 twips
    QTest::newRow("3700 gives 0") << 3700.0 << 0;
    QTest::newRow("6000") << 6000.0 << 153;   // 2300 twips
    QTest::newRow("minimized, 0") << 0.0 << 247;   // 3700 twips
}

void TstWindow::listFollowsHeight()
{
    QFETCH(double, client);
    QFETCH(int, height);
    Window w;
    w.form.applyListHeight(client);
    QCOMPARE(w.c.List1->height(), height);
    QCOMPARE(w.c.List1->geometry().top(), 240);
    QCOMPARE(w.c.List1->width(), 225);
}

void TstWindow::makeWithDesignedSettings()
{
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    f.show();
    // The window's own resize ran the rule for its designed height.
    QCOMPARE(c.List1->height(), 75);
    f.resize(f.width(), f.height() + 228);   // client 400 px = 6000 twips
    QCOMPARE(c.List1->height(), 153);

    QTemporaryDir dir;
    c.LabelPath->setText(dir.path());
    QTest::mouseClick(c.Command1, Qt::LeftButton);
    QVERIFY(jobEnded(w.form));
    QCOMPARE(entries(dir.path()), QStringList{"ZindrelFile0001.junk"});
    QCOMPARE(fileSize(dir.path() + "/ZindrelFile0001.junk"), 1024);
    QCOMPARE(c.List1->count(), 1);
    QVERIFY(c.List1->item(0)->text().startsWith("0001 : "));
    QCOMPARE(c.Text2->text(), QStringLiteral("1"));
    QVERIFY(c.LabelTime->text().endsWith("mSec"));
    QVERIFY(c.LabelFree->text().endsWith(" Mbyte Free"));
    QVERIFY(!c.Shape1->isVisible() && !c.LabelFsize->isVisible());
    QCOMPARE(c.Shape1->fillColour(), 0x0080FFu);
    QVERIFY(w.messages.isEmpty());
}

void TstWindow::makeFromMenuAndSizeOver()
{
    Window w;
    Controls &c = w.c;
    QTemporaryDir dir;
    c.LabelPath->setText(dir.path());
    c.Text2->setText("3");
    c.mnMake->trigger();
    QVERIFY(jobEnded(w.form));
    QCOMPARE(entries(dir.path()).size(), 3);
    QCOMPARE(listLines(c.List1).size(), 3);

    w.readings.free = [](const QString &) { return 100.0; };
    c.mnMake->trigger();
    QVERIFY(jobEnded(w.form));
    QCOMPARE(w.messages, QStringList{"Size Over"});
    QCOMPARE(c.List1->count(), 0);
    QCOMPARE(c.Text2->text(), QStringLiteral("3"));
    QCOMPARE(c.LabelFree->text(), QStringLiteral(" 0 Mbyte Free"));
}

void TstWindow::stopButton()
{
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    f.show();
    QTemporaryDir dir;
    c.LabelPath->setText(dir.path());
    c.Text2->setText("5");
    // Stop is clicked while the job runs, before its first file: the job
    // sees it after that file.
    Gate gate;
    w.readings.free = gate.reading();
    c.Command1->click();
    QVERIFY(gate.reached());
    QTest::mouseClick(c.Command3, Qt::LeftButton);
    gate.open();
    QVERIFY(jobEnded(w.form));
    QVERIFY(inspect(f).stopRequested());
    QCOMPARE(entries(dir.path()), QStringList{"ZindrelFile0001.junk"});
    QCOMPARE(c.List1->count(), 1);
    QCOMPARE(c.Text2->text(), QStringLiteral("5"));
}

void TstWindow::fragmentsAndDelete()
{
    Window w;
    Controls &c = w.c;
    QTemporaryDir dir;
    c.LabelPath->setText(dir.path());
    writeFile(dir.path() + "/Readme.txt", "keep");
    c.Check2->click();
    c.Command1->click();
    QVERIFY(jobEnded(w.form));
    QCOMPARE(entries(dir.path()), (QStringList{"Readme.txt", "ZindrelFileflg001.junk", "ZindrelFileflg002.junk"}));
    QCOMPARE(fileSize(dir.path() + "/ZindrelFileflg002.junk"), 1024);
    QCOMPARE(c.List1->count(), 1);
    QVERIFY2(c.List1->item(0)->text().startsWith("0.00Mbyte X 2 : "), qPrintable(c.List1->item(0)->text()));
    QVERIFY(c.List1->item(0)->text().endsWith("Mbyte/sec"));

    c.Check2->click();
    c.Command1->click();
    QVERIFY(jobEnded(w.form));
    const QString freeBefore = c.LabelFree->text();
    c.mnDel->trigger();
    QCOMPARE(entries(dir.path()), QStringList{"Readme.txt"});
    QCOMPARE(c.LabelFree->text(), freeBefore);
    QVERIFY(w.messages.isEmpty());
}

void TstWindow::fillDiskShowsPlan()
{
    TmpfsMount m(6 << 20);
    ZFM_REQUIRE_MOUNT(m);
    Window w;
    Controls &c = w.c;
    c.LabelPath->setText(m.path());
    c.Check1->click();
    c.Command1->click();
    QVERIFY(jobEnded(w.form));
    QCOMPARE(entries(m.path()), QStringList{"ZindrelFile0001.junk"});
    QCOMPARE(fileSize(m.path() + "/ZindrelFile0001.junk"), 6 << 20);
    QCOMPARE(c.Count4G->text(), QStringLiteral("0"));
    QCOMPARE(c.FillD->text(), QStringLiteral("6291456"));
    QCOMPARE(c.Labelcomp->text(), QStringLiteral("1Files complete"));
    QCOMPARE(c.LabelFree->text(), QStringLiteral(" 0 Mbyte Free"));
    QCOMPARE(c.List1->count(), 0);
}

void TstWindow::resultsMenu()
{
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    QStringList &asked = w.saveAsked;
    std::optional<QString> &saveAnswer = w.saveAnswer;
    f.show();
    auto items = [&] {
        QStringList enabled;
        for (QAction *a : f.listMenu()->actions())
            enabled << a->text() + (a->isEnabled() ? "" : " (off)");
        return enabled;
    };
    QCOMPARE(
        items(),
        (QStringList{"Copy (off)", "Save as CSV\u2026 (off)", "Speed graph", "Check drive\u2026", "Speed test\u2026"}));

    TmpfsMount m(400 << 20);
    ZFM_REQUIRE_MOUNT(m);
    QTemporaryDir saveTo;
    c.LabelPath->setText(m.path());
    c.Text1->setText("134217728");
    c.Text2->setText("3");
    f.showSpeedGraph();   // open while the job runs: it follows the records
    QTest::mouseClick(c.Command1, Qt::LeftButton);
    QVERIFY(jobEnded(w.form));
    QCOMPARE(c.List1->count(), 3);
    QCOMPARE(items(),
             (QStringList{"Copy", "Save as CSV\u2026", "Speed graph", "Check drive\u2026", "Speed test\u2026"}));
    // Check drive opens on the window's folder, and changes nothing of the window.
    f.listMenu()->actions()[3]->trigger();
    QVERIFY(inspect(f).checkWindow() && inspect(f).checkWindow()->isVisible());
    QCOMPARE(inspect(f).checkWindow()->folder(), m.path());
    QCOMPARE(c.List1->count(), 3);
    inspect(f).checkWindow()->close();

    // Copy: every line, or the chosen one; Ctrl+C in the list does the same.
    QGuiApplication::clipboard()->clear();
    f.listMenu()->actions()[0]->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), listLines(c.List1).join('\n') + '\n');
    c.List1->setCurrentRow(1);
    c.List1->setFocus();
    QTest::keySequence(c.List1, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), c.List1->item(1)->text() + '\n');

    // Save as CSV: cancelled writes nothing; then the records, which match the list.
    f.listMenu()->actions()[1]->trigger();
    QCOMPARE(asked, QStringList{m.path() + "/ZindrelFileMaker.csv"});
    saveAnswer = saveTo.filePath("r.csv");
    f.listMenu()->actions()[1]->trigger();
    // The next save starts where this one went, the graph's picture too.
    saveAnswer.reset();
    f.listMenu()->actions()[1]->trigger();
    QCOMPARE(asked.last(), saveTo.filePath("ZindrelFileMaker.csv"));
    f.showSpeedGraph();
    inspect(f).speedGraph()->findChild<QPushButton *>("savePng")->click();
    QCOMPARE(asked.last(), saveTo.filePath("ZindrelFileMaker-speed.png"));
    saveAnswer = saveTo.filePath("r.csv");
    const QStringList rows = QString::fromUtf8(readAll(*saveAnswer)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.value(0), csvHeader());
    QStringList fileRows;
    for (const QString &r : rows)
        if (r.startsWith("file,"))
            fileRows << r;
    QCOMPARE(fileRows.size(), 3);
    QCOMPARE(rows.filter(QRegularExpression("^chunk,make,")).size(), 6);
    QVERIFY(rows.last().startsWith("job,make,,,,,402653184,"));
    for (int i = 0; i < 3; ++i) {
        const QStringList cols = fileRows[i].split(',');
        QCOMPARE(cols.size(), csvHeader().count(u',') + 1);
        QCOMPARE(cols[2], QString::number(i + 1));
        QCOMPARE(cols[4], junkName(m.path(), i + 1));
        QCOMPARE(cols[6], QStringLiteral("134217728"));
        QVERIFY(c.List1->item(i)->text().startsWith(padded(i + 1, 4) + " : "));
    }

    // The graph: one window, a point for each of the six chunks.
    SpeedGraph *graph = inspect(f).speedGraph();
    QVERIFY(graph && graph->isVisible());
    QCOMPARE(graph->windowTitle(), QStringLiteral("Write speed - ZindrelFileMaker"));
    graph->refresh();
    QCOMPARE(graph->pointCount(), 6);
    QVERIFY(graph->medianRate() > 0);
    f.showSpeedGraph();
    QCOMPARE(f.findChildren<SpeedGraph *>().size(), 1);
}

void TstWindow::rndDataOffResetsBuffer()
{
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    QTemporaryDir dir;
    c.LabelPath->setText(dir.path());
    c.checkRndm->click();
    c.Command1->click();
    QVERIFY(jobEnded(w.form));
    QVERIFY(!allZero(dir.path() + "/ZindrelFile0001.junk"));
    inspect(f).buffer().resizeKeep(500);
    c.checkRndm->click();
    QCOMPARE(inspect(f).buffer().size(), std::size_t(1));
    c.Command1->click();
    QVERIFY(jobEnded(w.form));
    QVERIFY(allZero(dir.path() + "/ZindrelFile0001.junk"));
}

void TstWindow::endDuringJob()
{
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    f.show();
    QTemporaryDir dir;
    c.LabelPath->setText(dir.path());
    c.Text2->setText("4");
    // End while the job runs, before its first file.
    Gate gate;
    w.readings.free = gate.reading();
    c.Command1->click();
    QVERIFY(gate.reached());
    c.mnEnd->trigger();
    gate.open();
    QVERIFY(jobEnded(w.form));
    QVERIFY(entries(dir.path()).isEmpty());   // nothing more is written
    QVERIFY(!f.isVisible());
    QVERIFY(inspect(f).closing());
    QCOMPARE(c.LabelTime->text(), QStringLiteral("Time"));
}

void TstWindow::runRecordOfTheJob()
{
    // The saved CSV's run record is the job's own, read as it started: the
    // folder shown changing meanwhile does not move it.
    Window w;
    Controls &c = w.c;
    QTemporaryDir first, second;
    c.LabelPath->setText(first.path());
    Gate gate;
    w.readings.free = gate.reading();
    c.Command1->click();
    QVERIFY(gate.reached());
    c.LabelPath->setText(second.path());
    gate.open();
    QVERIFY(jobEnded(w.form));
    QVERIFY(inspect(w.form).records().run());
    QCOMPARE(inspect(w.form).records().run()->folder, first.path());
}

void TstWindow::folderPicker()
{
    TmpfsMount m(8 << 20);
    ZFM_REQUIRE_MOUNT(m);
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    const QString free = c.LabelFree->text();

    c.LabelPath->setText("  " + m.path() + "  ");
    c.Count4G->setText("x");
    QTest::mouseClick(c.LabelPath, Qt::LeftButton);   // cancelled
    QCOMPARE(w.pickerStarts, QStringList{m.path()});
    QCOMPARE(c.LabelPath->text(), "  " + m.path() + "  ");
    QCOMPARE(c.Count4G->text(), QStringLiteral("?"));   // recomputed: the spaced text names no folder
    c.LabelPath->setText(m.path());
    c.Count4G->setText("x");
    f.pickFolder();   // cancelled again
    QCOMPARE(c.LabelPath->text(), m.path());
    QCOMPARE(c.Count4G->text(), QStringLiteral("0"));
    QCOMPARE(c.FillD->text(), QStringLiteral("8388608"));

    w.pickerAnswer = m.path();
    c.LabelPath->setText("   ");
    c.Count4G->setText("x");
    f.pickFolder();
    QCOMPARE(w.pickerStarts.last(), QString());   // no preselection
    QCOMPARE(c.LabelPath->text(), m.path());
    QCOMPARE(c.Count4G->text(), QStringLiteral("0"));
    QCOMPARE(c.LabelFree->text(), free);   // only the next job refreshes it

    writeFile(m.path() + "/other", QByteArray(1 << 20, 'x'));
    f.pickFolder();   // the same folder again
    QCOMPARE(c.FillD->text(), QStringLiteral("7340032"));

    w.pickerAnswer = "/no/such/place";
    f.pickFolder();
    QVERIFY(w.messages.isEmpty());
    c.Command1->click();   // the job reports the missing folder
    QVERIFY(jobEnded(w.form));
    QCOMPARE(w.messages.size(), 1);
    QCOMPARE(w.messages[0], QStringLiteral("Cannot use the folder /no/such/place: No such file or directory"));
}

void TstWindow::pickerDuringJob()
{
    // The picker opens while a job runs and is cancelled: the plan it leaves
    // is the folder's as the picker closed, before the held job writes on.
    TmpfsMount m(16 << 20);
    ZFM_REQUIRE_MOUNT(m);
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    auto junk = [&] { return entries(m.path()).filter(QRegularExpression(QStringLiteral("^ZindrelFile"))); };
    Gate beforeFirstFile;
    std::atomic<int> clockReads = 0;
    w.readings.clock = [&] {   // read by the job as it starts, then before each file
        if (++clockReads == 2)
            beforeFirstFile.pass();
        return tickMs();
    };
    std::atomic<bool> closed = false;
    qsizetype filesAtPlan = -1;
    std::uint64_t freeAtPlan = 0;
    w.readings.free = [&](const QString &path) {
        if (closed && filesAtPlan < 0) {
            // A job let go before this reading would have written its next
            // file by now.
            QThread::msleep(300);
            filesAtPlan = junk().size();
            freeAtPlan = getFreeSpace(path);
            return freeAtPlan;
        }
        return getFreeSpace(path);
    };
    w.whilePicking = [&] {
        beforeFirstFile.open();
        QElapsedTimer t;
        t.start();
        while (fileSize(m.path() + "/ZindrelFile0001.junk") < (1 << 20) && t.elapsed() < 60000)
            QThread::msleep(1);
        closed = true;
    };
    c.LabelPath->setText(m.path());
    c.Text1->setText("1048576");
    c.Text2->setText("3");
    c.Command1->click();
    QVERIFY(beforeFirstFile.reached());
    f.pickFolder();   // cancelled
    QCOMPARE(filesAtPlan, 1);
    QCOMPARE(c.FillD->text(), QString::number(freeAtPlan));
    QVERIFY(jobEnded(w.form));
    QCOMPARE(junk().size(), 3);
    QVERIFY(w.messages.isEmpty());
}

void TstWindow::runsKeptInHistory()
{
    // The window keeps its runs where zfm keeps them; a history it cannot
    // write is said once, and the results are in the list as ever.
    OwnHistory history;
    QTemporaryDir dir;
    Window w;
    Controls &c = w.c;
    c.LabelPath->setText(dir.path());
    c.Text2->setText("2");
    c.Command1->click();
    QVERIFY(jobEnded(w.form));
    QVERIFY2(w.messages.isEmpty(), qPrintable(w.messages.join(u'\n')));
    const QString db = history.database();
    {
        History h(db);
        QString why;
        const auto runs = h.runs(QString(), &why);
        QVERIFY2(runs, qPrintable(why));
        QCOMPARE(runs->size(), std::size_t(1));
        QCOMPARE(runs->front().folder, dir.path());
        // The run's records, as zfm --format json --chunks writes them.
        const QStringList lines = runs->front().records.split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.first().startsWith(R"({"record":"run")") && lines.last().startsWith(R"({"record":"job")")
                     && lines.filter(R"({"record":"file")").size() == 2,
                 qPrintable(runs->front().records));
    }
    // The speed graph offers the drive's earlier runs, the last job left out.
    c.Command1->click();
    QVERIFY(jobEnded(w.form));
    w.form.showSpeedGraph();
    SpeedGraph *g = inspect(w.form).speedGraph();
    w.choice = 0;
    g->findChild<QPushButton *>("earlierRuns")->click();
    QCOMPARE(w.choices.size(), 1);
    QVERIFY2(w.choices[0].contains(dir.path()), qPrintable(w.choices[0]));
    QCOMPARE(g->runCount(), 2);
    QVERIFY2(g->summaries()[1].contains("min "), qPrintable(g->summaries()[1]));   // its curve drawn
    QVERIFY(QFile::remove(db));
    writeFile(db, QByteArray(4096, 'x'));
    for (int i = 0; i < 2; ++i) {
        c.Command1->click();
        QVERIFY(jobEnded(w.form));
    }
    QCOMPARE(w.messages.size(), 1);
    QVERIFY2(w.messages[0].startsWith("This run is not kept in the history: the history " + db),
             qPrintable(w.messages[0]));
    QCOMPARE(c.List1->count(), 2);
    g->findChild<QPushButton *>("earlierRuns")->click();
    QCOMPARE(w.messages.size(), 2);
    QVERIFY2(w.messages[1].startsWith("The history cannot be read: the history " + db), qPrintable(w.messages[1]));
}

void TstWindow::aboutWindow()
{
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    c.mnAbout->trigger();
    QPointer<Form2> about = inspect(f).aboutWindow();
    QVERIFY(about && about->isVisible());
    QCOMPARE(about->windowTitle(), QStringLiteral("About ZindrelFileMaker"));
    QCOMPARE(about->parentWidget(), &f);
    QVERIFY(about->windowFlags() & Qt::Tool);
    QCOMPARE(about->size(), QSize(312, 189));
    QCOMPARE(find<QLabel>(*about, QStringLiteral("Label1_1"))->text(), QStringLiteral("tst_window.EXE"));
    QCOMPARE(find<QLabel>(*about, QStringLiteral("Label3_1"))->text(), QStringLiteral("1.0"));
    QCOMPARE(find<QLabel>(*about, QStringLiteral("Label3_0"))->text(), QStringLiteral("Ver"));
    QCOMPARE(find<QLabel>(*about, QStringLiteral("Label1_0"))->text(), QStringLiteral("ZindrelFileMaker "));
    QCOMPARE(find<QLabel>(*about, QStringLiteral("Label4"))->text(),
             QStringLiteral("意味も無く意味の無いファイルを作ります。"));
    QCOMPARE(find<QLabel>(*about, QStringLiteral("Label1_1"))->palette().color(QPalette::WindowText), QColor(Qt::red));

    find<QLabel>(*about, QStringLiteral("Label3_1"))->setText("changed");
    c.mnAbout->trigger();   // one window, brought to the front; no second Load
    QCOMPARE(inspect(f).aboutWindow(), about.data());
    QCOMPARE(find<QLabel>(*about, QStringLiteral("Label3_1"))->text(), QStringLiteral("changed"));

    f.move(f.pos() + QPoint(40, 30));
    find<QPushButton>(*about, QStringLiteral("Command1"))->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!about);
    c.mnAbout->trigger();
    about = inspect(f).aboutWindow();
    QVERIFY(about);
    QCOMPARE(find<QLabel>(*about, QStringLiteral("Label3_1"))->text(), QStringLiteral("1.0"));
    const QPoint d = about->frameGeometry().center() - f.frameGeometry().center();
    QVERIFY2(d.manhattanLength() <= 4, qPrintable(QStringLiteral("%1,%2").arg(d.x()).arg(d.y())));

    f.close();   // the About window goes with the main window
    QVERIFY(!about || !about->isVisible());
}

// Bounds on how soon the window answers hold for the program as built for
// use; under a sanitizer it runs several times slower.
#ifdef ZFM_SANITIZED
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

void TstWindow::answersWhileTheDriveIsSlow()
{
    // Files of 32 MiB on a drive that takes 8 MiB a second: each is one
    // chunk of some 4 s, with no event point inside it.
    SlowDrive drive(256ull << 20, 8ull << 20);
    if (!drive.ok())
        QSKIP(qPrintable(drive.why()));
    auto junk = [&] { return entries(drive.path()).filter(QRegularExpression(QStringLiteral("^ZindrelFile"))); };
    QElapsedTimer clock;
    clock.start();
    {
        Window w;
        Form1 &f = w.form;
        Controls &c = w.c;
        f.show();
        c.LabelPath->setText(drive.path());
        c.Text1->setText("33554432");
        c.Text2->setText("2");
        // The window's own thread ticks, paints, and answers what a screen reader asks.
        qint64 last = 0, worst = 0;
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, &f, [&] {
            const qint64 now = clock.elapsed();
            worst = std::max(worst, now - last);
            last = now;
            f.repaint();
            QAccessibleInterface *list = QAccessible::queryAccessibleInterface(c.List1);
            if (list)
                (void)list->childCount();
        });
        qint64 stopAsked = -1, stopSeen = -1;
        QTimer::singleShot(1500, &f, [&] {
            stopAsked = clock.elapsed();
            QTest::mouseClick(c.Command3, Qt::LeftButton);
            if (inspect(f).stopRequested())
                stopSeen = clock.elapsed();
        });
        const qint64 start = clock.elapsed();
        last = start;
        tick.start();
        c.Command1->click();
        QVERIFY(jobEnded(w.form));
        tick.stop();
        QVERIFY2(clock.elapsed() - start >= 3000, "the drive was not slow");
        QVERIFY(stopAsked >= 0 && stopSeen >= 0);
        qInfo("the window answered within %lld ms while a chunk took the drive seconds", worst);
        // A chunk takes some 4 s: a window that waited for it would miss
        // these bounds by seconds. They are sanity limits for a loaded
        // machine, not the measure of how soon it answers.
        if (kTimed) {
            QVERIFY2(worst < 1000, qPrintable(QStringLiteral("the window did not answer for %1 ms").arg(worst)));
            QVERIFY2(stopSeen - stopAsked < 1000, "Stop was not seen at once");
        }
        // Stop came during file 1: the job ended after it, and the records
        // say what the drive holds.
        QCOMPARE(junk(), QStringList{"ZindrelFile0001.junk"});
        int files = 0;
        for (const Record &r : inspect(f).records().records())
            if (const auto *file = std::get_if<FileRecord>(&r)) {
                ++files;
                QCOMPARE(fileSize(file->path), qint64(file->bytes));
            }
        QCOMPARE(files, 1);
        QCOMPARE(c.List1->count(), 1);
    }
    {   // End in the middle of a file of two chunks, which the drive takes 16 s
        // over: the window goes at once, and the job ends within a write
        // sized to a quarter second of the drive, not after the chunks.
        QVERIFY(QFile::remove(drive.path() + "/ZindrelFile0001.junk"));
        Window w;
        Form1 &f = w.form;
        Controls &c = w.c;
        f.show();
        c.LabelPath->setText(drive.path());
        c.Text1->setText("134217728");
        c.Text2->setText("1");
        qint64 endAsked = -1, quitAt = -1;
        QTimer::singleShot(1000, &f, [&] {
            endAsked = clock.elapsed();
            c.mnEnd->trigger();
            if (w.quits == 1 && !f.isVisible())
                quitAt = clock.elapsed();
        });
        c.Command1->click();
        QVERIFY(jobEnded(w.form));
        const qint64 jobGone = clock.elapsed();
        QVERIFY2(w.messages.isEmpty(), qPrintable(w.messages.join(u'\n')));
        QCOMPARE(w.quits, 1);
        QVERIFY(quitAt >= 0);
        qInfo("End: the window gone after %lld ms, the job after %lld ms", quitAt - endAsked, jobGone - endAsked);
        if (kTimed) {
            QVERIFY2(quitAt - endAsked < 1000, "End did not close the window at once");
            QVERIFY2(jobGone - endAsked < 2000,
                     qPrintable(QStringLiteral("the job took %1 ms to end after End").arg(jobGone - endAsked)));
        }
    }
}

void TstWindow::plainTextEverywhere()
{
    // A folder named like markup is shown as it is named, in every label of
    // both windows; the message about it names it as it is.
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/<b>x&amp;y");
    QVERIFY(QDir().mkdir(folder));
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    w.pickerAnswer = folder;
    f.pickFolder();
    QCOMPARE(c.LabelPath->text(), folder);
    f.showAbout();
    QVERIFY(inspect(f).aboutWindow());
    QList<QLabel *> labels = f.findChildren<QLabel *>();
    labels += inspect(f).aboutWindow()->findChildren<QLabel *>();
    for (const QLabel *l : labels)
        QVERIFY2(l->textFormat() == Qt::PlainText, qPrintable(l->objectName()));
    QVERIFY(QDir(folder).removeRecursively());
    c.Command1->click();
    QVERIFY(jobEnded(w.form));
    QCOMPARE(w.messages.size(), 1);
    QVERIFY2(w.messages[0].contains(QStringLiteral("<b>x&amp;y")), qPrintable(w.messages[0]));
}

void TstWindow::screenReaderNames()
{
    // What a screen reader reads: every control that takes focus has a
    // name, and no two share one; labels that show a value are named by it
    // and say what it is.
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    f.show();
    c.Check2->setChecked(true);   // the split box and its scroll bar shown too
    QStringList names;
    for (QWidget *widget : f.findChildren<QWidget *>()) {
        if (widget->focusPolicy() == Qt::NoFocus || !widget->isVisibleTo(&f) || widget->objectName().isEmpty())
            continue;
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(a);
        const QString name = a->text(QAccessible::Name);
        QVERIFY2(!name.isEmpty(), qPrintable(widget->objectName()));
        names << name;
    }
    QVERIFY(names.size() >= 16);
    QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), names.size());
    // Check boxes and options are read, and take a click, as the boxes the
    // design gives them: FlgmentFile is 1455 x 255 twips, not as narrow as
    // its caption.
    QList<QAbstractButton *> boxes{c.Check1, c.Check2, c.checkRndm};
    for (QRadioButton *o : c.Option1)
        boxes << o;
    for (QAbstractButton *b : boxes) {
        if (!b->isVisible())
            continue;   // a hidden control has no place on the screen
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(b);
        QCOMPARE(a->rect().size(), b->size());
    }
    QCOMPARE(QAccessible::queryAccessibleInterface(c.Check2)->rect().size(), QSize(97, 17));
    const bool checked = c.Check2->isChecked();
    QTest::mouseClick(c.Check2, Qt::LeftButton, {}, QPoint(c.Check2->width() - 2, c.Check2->height() / 2));
    QCOMPARE(c.Check2->isChecked(), !checked);
    // byte, Kbyte and Mbyte are one named group; the switches say what they
    // do; the folder box is a button that opens the picker.
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface *group = QAccessible::queryAccessibleInterface(c.Option1[i])->parent();
        QCOMPARE(group->role(), QAccessible::Grouping);
        QCOMPARE(group->text(QAccessible::Name), QStringLiteral("Unit of the file size"));
    }
    for (QAbstractButton *b : {static_cast<QAbstractButton *>(c.Check1), static_cast<QAbstractButton *>(c.Check2),
                               static_cast<QAbstractButton *>(c.checkRndm)})
        QVERIFY2(!QAccessible::queryAccessibleInterface(b)->text(QAccessible::Description).isEmpty(),
                 qPrintable(b->objectName()));
    QAccessibleInterface *folderBox = QAccessible::queryAccessibleInterface(c.LabelPath);
    QCOMPARE(folderBox->role(), QAccessible::Button);
    QVERIFY(folderBox->actionInterface());
    QVERIFY(folderBox->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    folderBox->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(w.pickerStarts.size(), 1);
    f.showSpeedGraph();
    QCOMPARE(QAccessible::queryAccessibleInterface(inspect(f).speedGraph())->role(), QAccessible::Window);
    const QList<QLabel *> values{c.LabelPath, c.LabelFree, c.LabelTime, c.Count4G, c.FillD, c.LabelT, c.LabelTs};
    for (QLabel *value : values) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(value);
        QCOMPARE(a->text(QAccessible::Name), value->text());
        QVERIFY2(!a->text(QAccessible::Description).isEmpty(), qPrintable(value->objectName()));
    }
}

void TstWindow::folderFromTheKeyboard()
{
    // The folder label takes focus; Enter or Space opens the picker.
    Window w;
    Form1 &f = w.form;
    Controls &c = w.c;
    f.show();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        c.LabelPath->setFocus();
        QTest::keyClick(c.LabelPath, key);
    }
    QCOMPARE(w.pickerStarts.size(), 2);
}

void TstWindow::withoutDisplay()
{
    // No display, or one that names no server (left from an old session):
    // one line saying so, and exit 1, not the toolkit's abort.
    auto run = [](const char *display) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(v));
        if (display)
            env.insert(QStringLiteral("DISPLAY"), QLatin1String(display));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(ZFM_WINDOW_PROGRAM), {});
        p.waitForFinished(30000);
        return std::pair(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                         QString::fromUtf8(p.readAllStandardError()));
    };
    QCOMPARE(run(nullptr),
             std::pair(1,
                       QStringLiteral("zindrelfilemaker: no display to open the window on (DISPLAY "
                                      "and WAYLAND_DISPLAY are unset); zfm runs the same jobs in a "
                                      "terminal\n")));
    const auto [code, said] = run(":9731");
    QCOMPARE(code, 1);
    QVERIFY2(said.startsWith("zindrelfilemaker: cannot open the window: ") && said.count('\n') == 1
                 && said.endsWith("; zfm runs the same jobs in a terminal\n"),
             qPrintable(said));
}

void TstWindow::startFolder_data()
{
    // Where the window starts: the program's own folder, unless that is a
    // system folder or the user may not write there (an installed copy).
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QString>("start");
    QTest::newRow("a build") << "/home/u/src/build" << true << "/home/u/src/build";
    QTest::newRow("unpacked in /tmp") << "/tmp/zfm" << true << "/tmp/zfm";
    QTest::newRow("installed in /usr/bin, as root") << "/usr/bin" << true << "/home/u";
    QTest::newRow("in /usr/local/bin") << "/usr/local/bin" << true << "/home/u";
    QTest::newRow("in /opt") << "/opt/zindrel/bin" << true << "/home/u";
    QTest::newRow("in /bin") << "/bin" << true << "/home/u";
    QTest::newRow("a folder the user may not write") << "/srv/tools" << false << "/home/u";
    QTest::newRow("a name that only starts like /usr") << "/usrlocal/x" << true << "/usrlocal/x";
}

void TstWindow::startFolder()
{
    QFETCH(QString, program);
    QFETCH(bool, writable);
    QFETCH(QString, start);
    QCOMPARE(rules::startFolder(program, writable, QStringLiteral("/home/u")), start);
}

void TstWindow::sameSettingsBothWays_data()
{
    // The same settings entered in the window and given to zfm reach the
    // jobs as the same typed values.
    QTest::addColumn<QStringList>("boxes");   // Text1, Text2, Text3
    QTest::addColumn<QString>("mode");   // "", "fill", "fragment"
    QTest::addColumn<bool>("rnd");
    QTest::addColumn<QStringList>("args");   // zfm's, before the folder
    // zfm writes stamped data unless told: the window's zeros are -d zero.
    QTest::newRow("the designed settings")
        << QStringList{"1024", "1", "1"} << "" << false << QStringList{"make", "-d", "zero"};
    QTest::newRow("fractions") << QStringList{"1500.5", "2.5", "1"} << "" << false
                               << QStringList{"make", "-s", "1500.5", "-n", "2.5", "-d", "zero"};
    QTest::newRow("a size with a unit") << QStringList{"67108864", "3", "1"} << "" << false
                                        << QStringList{"make", "-s", "64M", "-n", "3", "-d", "zero"};
    QTest::newRow("RndData") << QStringList{"4096", "2", "1"} << "" << true
                             << QStringList{"make", "-s", "4K", "-n", "2", "-d", "random"};
    QTest::newRow("fragmented") << QStringList{"100000", "2", "4"} << "fragment" << false
                                << QStringList{"fragment", "-s", "100000", "-n", "2", "-p", "4", "-d", "zero"};
    QTest::newRow("Fill Disk") << QStringList{"1024", "1", "1"} << "fill" << false << QStringList{"fill", "-d", "zero"};
}

void TstWindow::sameSettingsBothWays()
{
    QFETCH(QStringList, boxes);
    QFETCH(QString, mode);
    QFETCH(bool, rnd);
    QFETCH(QStringList, args);
    Window w;
    Controls &c = w.c;
    c.Check1->setChecked(mode == "fill");
    c.Check2->setChecked(mode == "fragment");
    c.checkRndm->setChecked(rnd);
    c.Text1->setText(boxes[0]);
    c.Text2->setText(boxes[1]);
    c.Text3->setText(boxes[2]);

    const cli::Options options = cli::parseOptions(args << "/tmp");
    cli::Console console(stdout, false);
    Lane lane(QStringLiteral("tmp"));
    cli::JobOutput output(options, console, lane, QString());
    const cli::TerminalHost zfm(options, output, lane);
    const JobSettings &window = w.form;
    QCOMPARE(int(window.job()), int(zfm.job()));
    QCOMPARE(int(window.data()), int(zfm.data()));
    const JobSizes a = window.sizes(), b = zfm.sizes();
    if (window.job() != Job::Fill) {   // Fill Disk reads no size
        QCOMPARE(a.size, b.size);
        QCOMPARE(a.count, b.count);
    }
    if (window.job() == Job::Fragment)
        QCOMPARE(a.pieces, b.pieces);
}

void TstWindow::graphComparesRuns()
{
    // The last job (three files of 3 KiB: a small job, in MiB) beside a run
    // a CSV holds (5 GiB that slow down after 2): one curve and one legend
    // entry a run, a summary each, axes that print no label twice.
    Window w;
    Form1 &f = w.form;
    TmpfsMount m(16 << 20);
    ZFM_REQUIRE_MOUNT(m);
    QTemporaryDir dir;
    w.c.LabelPath->setText(m.path());
    w.c.Text1->setText("3072");
    w.c.Text2->setText("3");
    f.show();
    QTest::mouseClick(w.c.Command1, Qt::LeftButton);
    QVERIFY(jobEnded(w.form));
    f.showSpeedGraph();
    SpeedGraph *g = inspect(f).speedGraph();
    g->refresh();
    QCOMPARE(g->runCount(), 1);
    QCOMPARE(g->pointCount(), 3);
    QCOMPARE(g->xTitle(), QStringLiteral("written (MiB)"));
    for (const Qt::Orientation o : {Qt::Vertical, Qt::Horizontal}) {
        const QStringList labels = g->axisLabels(o);
        QVERIFY2(labels.size() >= 2 && QSet<QString>(labels.begin(), labels.end()).size() == labels.size(),
                 qPrintable(labels.join(u' ')));
    }
    QVERIFY2(g->legendNames().size() == 1 && g->legendNames()[0].contains(m.path())
                 && g->legendNames()[0].endsWith("(last job)"),
             qPrintable(g->legendNames().join(u'|')));

    // The window's CSV carries what was run, where: it opens as a run too.
    w.saveAnswer = dir.filePath("window.csv");
    f.listMenu()->actions()[1]->trigger();
    const QString saved = QString::fromUtf8(readAll(*w.saveAnswer));
    QVERIFY2(saved.section(u'\n', 1, 1).startsWith("run,make,"), qPrintable(saved));

    QCOMPARE(g->heatTitle(), QString());   // the job's drive told no temperature
    // A recorded drive: 32 chunks at 400 MiB/s, then 48 at 40, warming
    // by a degree every four chunks.
    RunRecord run;
    run.program = QStringLiteral("zfm");
    run.started = QStringLiteral("2026-12-20T10:00:00.000Z");
    run.folder = QStringLiteral("/mnt/usb");
    run.drive.disk = QStringLiteral("sdb");
    QString csv = csvHeader() + u'\n' + csvLine(run) + u'\n';
    for (std::uint64_t k = 1; k <= 80; ++k)
        csv += csvLine(ChunkRecord{Job::Make,
                                   1 + (k - 1) / 16,
                                   (k - 1) % 16 + 1,
                                   ((k - 1) % 16) << 26,
                                   64u << 20,
                                   k <= 32 ? 160.0 : 1600.0,
                                   {},
                                   30.0 + static_cast<double>(k) / 4})
            + u'\n';
    writeFile(dir.filePath("usb.csv"), csv.toUtf8());
    w.csvToAdd = dir.filePath("usb.csv");
    g->findChild<QPushButton *>("addRun")->click();   // read on a thread of its own
    QTRY_VERIFY(!g->loading());
    QCOMPARE(g->runCount(), 2);
    QCOMPARE(g->legendNames().size(), 2);
    QCOMPARE(g->legendNames()[1], QStringLiteral("sdb /mnt/usb, 2026-12-20 10:00"));
    QCOMPARE(g->xTitle(), QStringLiteral("written (GiB)"));
    QVERIFY2(g->summaries()[1].contains("median 40.0") && g->summaries()[1].contains("max 400.0")
                 && g->summaries()[1].endsWith(
                     "slows after 2.0 GiB, then 40.0 MiB/s; the drive at 38 \u00b0C there, 30 \u00b0C at the start"),
             qPrintable(g->summaries()[1]));
    for (const Qt::Orientation o : {Qt::Vertical, Qt::Horizontal}) {
        const QStringList labels = g->axisLabels(o);
        QVERIFY2(QSet<QString>(labels.begin(), labels.end()).size() == labels.size(), qPrintable(labels.join(u' ')));
    }

    // Under the pointer, a point tells its file, chunk, place and rate.
    g->show();
    QVERIFY(QTest::qWaitForWindowExposed(g));
    QWidget *viewport = g->chartView()->viewport();
    // Where the point is drawn once the chart has its final size: asked
    // again each time, as a loaded machine may lay it out late.
    const auto hovered = [&] {
        const QPoint at = g->pointInView(1, 40);
        for (const QPoint d : {QPoint(-30, 0), QPoint(-10, 0), QPoint(0, 0)})
            QTest::mouseMove(viewport, at + d);
        return g->lastTip().contains("file 3, chunk 9 at byte 536870912");
    };
    QTRY_VERIFY2(hovered(), qPrintable(g->lastTip()));
    QVERIFY2(g->lastTip().contains("40.0 MiB/s") && g->lastTip().contains("the drive at 40 \u00b0C"),
             qPrintable(g->lastTip()));
    QCOMPARE(g->heatTitle(), QStringLiteral("drive temperature (\u00b0C, dotted)"));

    // The picture, at the window's size and at twice it, with both runs' colours.
    for (const int scale : {1, 2}) {
        w.pngAnswer = dir.filePath(QStringLiteral("graph%1.png").arg(scale));
        g->findChild<QPushButton *>(scale == 1 ? "savePng" : "savePng2")->click();
        const QImage image(*w.pngAnswer);
        QVERIFY(!image.isNull());
        QCOMPARE(image.width(), g->chartView()->parentWidget()->width() * scale);
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                colours << (image.pixel(x, y) & 0xffffff);
        QVERIFY(colours.contains(0x0072b2) && colours.contains(0xd55e00));
    }

    // Removing: the loaded run goes, the last job's stays.
    g->runList()->setCurrentRow(0);
    QVERIFY(!g->findChild<QPushButton *>("removeRun")->isEnabled());
    g->runList()->setCurrentRow(1);
    g->findChild<QPushButton *>("removeRun")->click();
    QCOMPARE(g->runCount(), 1);
    QCOMPARE(g->legendNames().size(), 1);

    // A file that holds no run is said so, and adds nothing.
    writeFile(dir.filePath("other.csv"), "name,size\nx,1\n");
    w.csvToAdd = dir.filePath("other.csv");
    g->findChild<QPushButton *>("addRun")->click();
    QTRY_VERIFY(!g->loading());
    QCOMPARE(g->runCount(), 1);
    QVERIFY2(!w.messages.isEmpty() && w.messages.last().startsWith("Cannot add " + dir.filePath("other.csv")),
             qPrintable(w.messages.join(u'|')));

    // Rows no drive gives are left out, and named; the rest is a run.
    const QString header = csvHeader();
    writeFile(dir.filePath("odd.csv"),
              (header
               + "\nchunk,make,1,1,,0,67108864,500.000,128.00\n"
                 "chunk,make,1,2,,67108864,67108864,nan,\n"
                 "chunk,make,1,3,,134217728,67108864,-5.000,\n"
                 "chunk,make,1,4,,201326592,67108864,0.000000001,\n")
                  .toUtf8());
    w.csvToAdd = dir.filePath("odd.csv");
    g->findChild<QPushButton *>("addRun")->click();
    QTRY_VERIFY(!g->loading());
    QCOMPARE(g->runCount(), 2);
    QVERIFY2(w.messages.last().startsWith("3 rows of " + dir.filePath("odd.csv") + " were left out")
                 && w.messages.last().contains("line 3: a time or size that is not a number")
                 && w.messages.last().contains("line 4: a negative time or size")
                 && w.messages.last().contains("line 5: a rate no drive has"),
             qPrintable(w.messages.last()));

    // A big file is read on its own thread: the window answers meanwhile,
    // and Cancel gives it up.
    QString big = header + '\n';
    for (int i = 1; i <= 400000; ++i)
        big += QStringLiteral("chunk,make,1,%1,,0,67108864,500.000,128.00\n").arg(i);
    writeFile(dir.filePath("big.csv"), big.toUtf8());
    w.csvToAdd = dir.filePath("big.csv");
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worst = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, g, [&] {
        worst = std::max(worst, clock.elapsed() - last);
        last = clock.elapsed();
    });
    tick.start(10);
    g->findChild<QPushButton *>("addRun")->click();
    QTRY_VERIFY_WITH_TIMEOUT(g->findChild<QProgressDialog *>(), 20000);
    g->findChild<QProgressDialog *>()->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(!g->loading(), 20000);
    tick.stop();
    QCOMPARE(g->runCount(), 2);   // nothing added
    QVERIFY2(worst < 1000, qPrintable(QStringLiteral("the window did not answer for %1 ms").arg(worst)));
}

void TstWindow::readMeOrder_data()
{
    // Which copy opens: beside the program, then the installed data folder,
    // then the working directory.
    QTest::addColumn<QStringList>("holding");   // of "program", "data", "cwd"
    QTest::addColumn<QString>("opened");
    QTest::newRow("all three") << QStringList{"program", "data", "cwd"} << "program";
    QTest::newRow("installed, started elsewhere") << QStringList{"data", "cwd"} << "data";
    QTest::newRow("only the working directory") << QStringList{"cwd"} << "cwd";
    QTest::newRow("none") << QStringList{} << "";
    QTest::newRow("a folder named Readme.txt is no read-me") << QStringList{"program:folder", "cwd"} << "cwd";
}

void TstWindow::readMeOrder()
{
    QFETCH(QStringList, holding);
    QFETCH(QString, opened);
    QTemporaryDir dir;
    const QStringList names{"program", "data", "cwd"};
    QStringList folders;
    for (const QString &n : names) {
        QVERIFY(QDir(dir.path()).mkdir(n));
        folders << dir.path() + '/' + n;
    }
    for (const QString &h : holding) {
        if (h.endsWith(":folder"))
            QVERIFY(QDir(dir.path() + '/' + h.section(':', 0, 0)).mkdir("Readme.txt"));
        else
            writeFile(dir.path() + '/' + h + "/Readme.txt", h.toUtf8());
    }
    QList<QUrl> got;
    QStringList said;
    openReadme(
        [&](const QUrl &u, const std::function<void(int)> &) {
            got << u;
            return true;
        },
        [&](const QString &t) { said << t; }, folders);
    if (opened.isEmpty()) {
        QCOMPARE(got.size(), 0);
        QCOMPARE(said, QStringList{"Readme.txt was not found in " + folders.join(", ") + "."});
    } else {
        QCOMPARE(got, QList<QUrl>{QUrl::fromLocalFile(dir.path() + '/' + opened + "/Readme.txt")});
        QVERIFY(said.isEmpty());
    }
}

void TstWindow::readMe()
{
    QTemporaryDir dir;
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    Window w;
    Controls &c = w.c;
    const QString path = c.LabelPath->text();
    c.mnReadMe->trigger();   // none beside the test program, none here: the window says so
    QCOMPARE(w.opened.size(), 0);
    QCOMPARE(w.messages.size(), 1);
    QVERIFY2(w.messages[0].startsWith("Readme.txt was not found in ") && w.messages[0].endsWith(dir.path() + "."),
             qPrintable(w.messages[0]));
    writeFile(dir.path() + "/Readme.txt", "hello");
    c.mnReadMe->trigger();
    QCOMPARE(w.opened, QList<QUrl>{QUrl::fromLocalFile(dir.path() + "/Readme.txt")});
    QCOMPARE(w.messages.size(), 1);
    // No program to show text files: the window says where the read-me is.
    w.viewer = false;
    c.mnReadMe->trigger();
    QDir::setCurrent(cwd);
    QCOMPARE(w.messages.size(), 2);
    QVERIFY2(w.messages[1].contains("It is " + dir.path() + "/Readme.txt;"), qPrintable(w.messages[1]));
    // A program that started, then ended saying it could not show it.
    w.viewer = true;
    w.viewerFails = 4;
    QVERIFY(QDir::setCurrent(dir.path()));
    c.mnReadMe->trigger();
    QDir::setCurrent(cwd);
    QCOMPARE(w.messages.size(), 3);
    QVERIFY2(w.messages[2].contains("ended with status 4") && w.messages[2].contains(dir.path() + "/Readme.txt;"),
             qPrintable(w.messages[2]));
    QCOMPARE(c.LabelPath->text(), path);
    QCOMPARE(c.List1->count(), 0);
}

void TstWindow::desktopOpenerWatched_data()
{
    QTest::addColumn<QString>("script");   // what the desktop's opener does
    QTest::addColumn<int>("failed");   // the status told later; 0: nothing told
    QTest::newRow("shows it") << "exit 0" << 0;
    QTest::newRow("no viewer, as xdg-open says") << "exit 4" << 4;
    QTest::newRow("killed") << "kill -9 $$" << 137;
}

void TstWindow::desktopOpenerWatched()
{
    QFETCH(QString, script);
    QFETCH(int, failed);
    QTemporaryDir dir;
    const QString opener = dir.filePath("opener");
    // The opener tells the argument it got and the session it runs in, then
    // ends as the row says.
    writeFile(opener,
              QStringLiteral("#!/bin/sh\ncut -d' ' -f6 /proc/$$/stat > \"%1.sid\"\n"
                             "printf '%s' \"$1\" > \"%1.arg\"\n: > \"%1.ready\"\n%2\n")
                  .arg(opener, script)
                  .toUtf8());
    QVERIFY(QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QList<int> told;
    const QString doc = dir.filePath("Read me.txt");
    QVERIFY(desktopOpener(opener)(QUrl::fromLocalFile(doc), [&](int status) { told << status; }));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(opener + ".ready"), 20000);
    QCOMPARE(readAll(opener + ".arg"), doc.toUtf8());
    // In a session of its own, so that it outlives this program.
    QVERIFY(readAll(opener + ".sid").trimmed().toInt() != ::getsid(0));
    if (failed) {
        QTRY_COMPARE_WITH_TIMEOUT(told, QList<int>{failed}, 20000);
    } else {
        QTest::qWait(300);   // time for a late word, which must not come
        QVERIFY(told.isEmpty());
    }
}

QTEST_MAIN(TstWindow)
#include "tst_window.moc"
