// SPDX-License-Identifier: GPL-3.0-or-later
// Check drive: the window fills a drive with stamped data, reads it back and
// says what it holds, with the same verdict as zfm fill -d stamped --verify
// on the same drive.
#include "app/checkwindow.h"
#include "app/speedwindow.h"
#include "jobs/history.h"
#include "jobs/recordlog.h"
#include "jobs/recordtext.h"
#include "tests/support/testfs.h"
#include "tests/support/zfmrun.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace zfm;
using namespace zfm::test;

namespace {

constexpr qint64 kMebi = qint64(1) << 20;

// The check window's dialogs, answered by the test.
struct Answers {
    QStringList asked, told;
    bool yes = false;
    std::optional<QString> saveTo;
    Dialogs seams()
    {
        Dialogs s;
        s.ask = [this](QWidget *, const QString &t) {
            asked << t;
            return yes;
        };
        s.message = [this](QWidget *, const QString &t) { told << t; };
        s.folder = [](QWidget *, const QString &, const QString &) { return std::optional<QString>(); };
        s.saveFile = [this](QWidget *, const FileQuestion &) { return saveTo; };
        return s;
    }
};

bool checked(CheckWindow &w)
{
    QSignalSpy done(&w, &CheckWindow::finished);
    w.start();
    return w.running() && done.wait(300000);
}

QString findings(const CheckWindow &w)
{
    return w.verdictText();
}

}   // namespace

class TstCheck : public QObject {
    Q_OBJECT
private slots:
    void verdicts_data();
    void verdicts();
    void stopAndTheSystemDrive();
    void aNewFolder();
    void aStickOfFat();
    void earlierChecks();
    void repeatUntilItFails();
    void speedTest();
};

void TstCheck::verdicts_data()
{
    QTest::addColumn<QString>("mode");   // honest: a tmpfs; else the fake's mode
    QTest::addColumn<qint64>("claim");
    QTest::addColumn<qint64>("keep");
    QTest::addColumn<QString>("verdict");
    QTest::newRow("an honest drive") << "honest" << 64 * kMebi << 64 * kMebi
                                     << "This drive holds 64.0 MiB as written. Writing ran at ";
    QTest::newRow("a counterfeit that wraps") << "wrap" << 1024 * kMebi << 256 * kMebi
                                              << "This drive holds only 256 MiB of the 1.00 GiB written: the rest is "
                                                 "lost. It is not the size it claims.";
}

void TstCheck::verdicts()
{
    QFETCH(QString, mode);
    QFETCH(qint64, claim);
    QFETCH(qint64, keep);
    QFETCH(QString, verdict);
    // Each drive twice, the same: once for the window, once for zfm.
    std::unique_ptr<TmpfsMount> tmpfs[2];
    std::unique_ptr<FakeFlash> fake[2];
    QString folder[2];
    for (int i = 0; i < 2; ++i) {
        if (mode == "honest") {
            tmpfs[i] = std::make_unique<TmpfsMount>(std::uint64_t(claim));
            ZFM_REQUIRE_MOUNT(*tmpfs[i]);
            folder[i] = tmpfs[i]->path();
        } else {
            FakeFlashSetup setup;
            setup.claim = std::uint64_t(claim);
            setup.keep = std::uint64_t(keep);
            setup.mode = mode;
            setup.noDirect = true;   // one write at a time: the model places blocks in the order they come
            fake[i] = std::make_unique<FakeFlash>(setup);
            ZFM_REQUIRE_MOUNT(*fake[i]);
            folder[i] = fake[i]->path();
        }
    }
    Answers a;
    QTemporaryDir saved;
    a.saveTo = saved.filePath("check.csv");
    CheckWindow w(folder[0], a.seams());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(w.findChild<QLabel *>("CheckPlan")->text().contains("writes " + sizeText(std::uint64_t(claim))));
    QVERIFY(checked(w));
    QVERIFY2(w.verdict().startsWith(verdict), qPrintable(w.verdict()));
    QVERIFY(a.asked.isEmpty());   // not the system's drive
    // The verdict takes the focus as it appears, so that a screen reader reads it.
    QCOMPARE(QApplication::focusWidget(), w.findChild<QLabel *>("CheckVerdict"));
    const QString text = findings(w);
    QVERIFY2(text.contains("Held as written: " + sizeText(std::uint64_t(keep))), qPrintable(text));
    if (mode == "wrap")
        QVERIFY2(text.contains("First byte not as written: byte 512 of " + folder[0] + "/ZindrelFile0001.junk"),
                 qPrintable(text));
    QVERIFY2(text.contains("The check's files: 1 deleted") || text.contains("files: 2 deleted"), qPrintable(text));
    QCOMPARE(entries(folder[0]), QStringList());

    // Copy gives the verdict as text; Save report the records as zfm writes them.
    w.findChild<QPushButton *>("CheckCopy")->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), text);
    w.findChild<QPushButton *>("CheckSave")->click();
    QString why;
    const std::optional<LoadedRun> loaded = readRunCsv(QString::fromUtf8(readAll(*a.saveTo)), &why);
    QVERIFY2(loaded && loaded->run, qPrintable(why));
    QCOMPARE(loaded->run->job, Job::Fill);
    QVERIFY(!speedPoints(loaded->records).empty());

    // zfm on the same drive: the same verdict and the same bytes held.
    const Run r = runZfm({"fill", "-d", "stamped", "--verify", "--format", "json", folder[1]});
    QCOMPARE(r.code, mode == "honest" ? 0 : 3);
    const QJsonObject job = ofKind(records(r), "job").last();
    QCOMPARE(job.value("ok_bytes").toInteger(), qint64(keep));
    QVERIFY2(text.contains("Held as written: " + sizeText(std::uint64_t(job.value("ok_bytes").toInteger()))),
             qPrintable(text));
}

void TstCheck::stopAndTheSystemDrive()
{
    Answers a;
    {   // A folder on the drive the system runs from: asked once; No writes nothing.
        QTemporaryDir dir(QDir::homePath() + "/zfm-check-XXXXXX");
        QVERIFY(dir.isValid());
        CheckWindow w(dir.path(), a.seams());
        w.start();
        QCOMPARE(a.asked.size(), 1);
        QVERIFY2(a.asked[0].contains("Check it anyway?"), qPrintable(a.asked[0]));
        QVERIFY(!w.running());
        QCOMPARE(entries(dir.path()), QStringList());
    }
    {   // Stop ends the check at once, with what it checked so far.
        TmpfsMount m(1536 * kMebi);
        ZFM_REQUIRE_MOUNT(m);
        CheckWindow w(m.path(), a.seams());
        QSignalSpy done(&w, &CheckWindow::finished);
        w.start();
        QVERIFY(w.running());
        QTest::qWait(50);
        w.stop();
        QVERIFY(done.wait(60000));
        QVERIFY2(w.verdict().startsWith("Stopped"), qPrintable(w.verdict()));
        QCOMPARE(entries(m.path()), QStringList());   // deleted, as the box says
        QVERIFY(w.findChild<QPushButton *>("CheckStart")->isEnabled());
    }
    {   // The window closed while the check writes, its files kept: the run's
        // first file says that it was stopped, not that it never ended.
        TmpfsMount m(256 * kMebi);
        ZFM_REQUIRE_MOUNT(m);
        {
            CheckWindow w(m.path(), a.seams());
            w.findChild<QCheckBox *>("CheckDeleteFiles")->setChecked(false);
            w.start();
            QTRY_VERIFY(fileSize(m.path() + "/ZindrelFile0001.junk") > 0);
        }
        const Run r = runZfm({"verify", "--format", "json", m.path()});
        const QList<QJsonObject> jobs = ofKind(records(r), QStringLiteral("job"));
        QVERIFY2(!jobs.isEmpty(), qPrintable(r.out + r.err));
        const QJsonObject run = jobs.last().value("runs").toArray().at(0).toObject();
        QCOMPARE(run.value("end").toString(), QStringLiteral("stopped"));
    }
}

void TstCheck::aNewFolder()
{
    // The plan says what the check writes, the older junk files it clears
    // first counted and named; a new folder clears the last verdict.
    TmpfsMount first(24 * kMebi), second(16 * kMebi);
    ZFM_REQUIRE_MOUNT(first);
    ZFM_REQUIRE_MOUNT(second);
    QCOMPARE(runZfm({"make", "-s", "4M", "-n", "2", second.path()}).code, 0);
    Answers a;
    CheckWindow w(first.path(), a.seams());
    QVERIFY(checked(w));
    QVERIFY(!w.verdict().isEmpty());
    w.setFolder(second.path());
    QCOMPARE(w.verdict(), QString());
    QCOMPARE(w.findChild<QTableWidget *>()->rowCount(), 0);
    QVERIFY(!w.findChild<QPushButton *>("CheckSave")->isEnabled());
    const QString plan = w.findChild<QLabel *>("CheckPlan")->text();
    QVERIFY2(plan.contains("8.00 MiB free. The check writes 16.0 MiB")
                 && plan.contains("That counts the 2 older ZindrelFile*.junk files (8.00 MiB) in this folder"),
             qPrintable(plan));
}

void TstCheck::earlierChecks()
{
    // Each check is kept in the history; the next check of the same drive
    // names the earlier ones with their verdicts. One that cannot be kept
    // says so in the findings.
    TmpfsMount m(16 * kMebi);
    ZFM_REQUIRE_MOUNT(m);
    OwnHistory history;
    Answers a;
    CheckWindow w(m.path(), a.seams());
    QVERIFY(checked(w));
    QVERIFY2(!findings(w).contains("earlier checks") && !findings(w).contains("History"), qPrintable(findings(w)));
    QVERIFY(checked(w));
    QVERIFY2(findings(w).contains(QRegularExpression("\nThis drive's earlier checks: 20[0-9-]+ [0-9:]+ ok\n")),
             qPrintable(findings(w)));
    const QString db = history.database();
    QVERIFY(QFile::remove(db));
    writeFile(db, QByteArray(4096, 'x'));
    QVERIFY(checked(w));
    QVERIFY2(findings(w).contains("\nHistory: this check is not kept: the history " + db), qPrintable(findings(w)));
    QVERIFY(a.told.isEmpty());
}

void TstCheck::repeatUntilItFails()
{
    // A card whose blocks take new data twice: it holds in passes 1 and 2,
    // and the third check finds it failing, and says in which pass.
    FakeFlashSetup flash;
    flash.claim = flash.keep = 32 * kMebi;
    flash.wear = 2;
    FakeFlash card(flash);
    ZFM_REQUIRE_MOUNT(card);
    Answers a;
    CheckWindow w(card.path(), a.seams());
    auto *repeat = w.findChild<QCheckBox *>("CheckRepeat");
    QVERIFY(repeat);
    QCOMPARE(repeat->accessibleName(), QStringLiteral("Repeat until it fails"));
    repeat->setChecked(true);
    QSignalSpy done(&w, &CheckWindow::finished);
    w.start();
    QVERIFY(done.wait(300000));
    QCOMPARE(done.size(), 1);
    QVERIFY2(w.verdict().startsWith("In pass 3: "), qPrintable(w.verdict()));
    QVERIFY(!w.running());
}

void TstCheck::aStickOfFat()
{
    // exFAT, as sticks come from the shop: the plan shows the command that
    // probes the device itself in seconds, as root; nothing asks for a password.
    FakeFlashSetup flash;
    flash.claim = flash.keep = 64 * kMebi;
    flash.byOffset = true;
    BlockStick stick(flash, QStringLiteral("exfat-fuse"));
    ZFM_REQUIRE_MOUNT(stick);
    Answers a;
    CheckWindow w(stick.path(), a.seams());
    const QString plan = w.findChild<QLabel *>("CheckPlan")->text();
    QVERIFY2(plan.contains("as root, with the drive unmounted, \"zfm probe --device " + stick.device() + "\""),
             qPrintable(plan));
    QVERIFY(a.asked.isEmpty() && a.told.isEmpty());
    // ext4 keeps unwritten extents: no such line.
    TmpfsMount m(16 * kMebi);
    ZFM_REQUIRE_MOUNT(m);
    w.setFolder(m.path());
    QVERIFY(!w.findChild<QLabel *>("CheckPlan")->text().contains("zfm probe --device"));
}

void TstCheck::speedTest()
{
    // The speed test's window: a mark it does not know is said before
    // anything is written; then every test in the table, the verdict in one
    // sentence, the records saved, and the test file gone.
    TmpfsMount m(64 * kMebi);
    ZFM_REQUIRE_MOUNT(m);
    Answers a;
    QTemporaryDir out;
    a.saveTo = out.path() + "/speed.csv";
    SpeedWindow w(m.path(), a.seams());
    w.findChild<QSpinBox *>("SpeedSize")->setValue(16);
    w.findChild<QSpinBox *>("SpeedSeconds")->setValue(1);
    auto *marks = w.findChild<QLineEdit *>("SpeedMarks");
    QCOMPARE(marks->accessibleName(), QStringLiteral("Class marks on the card"));
    marks->setText("C10, V45");
    w.start();
    QVERIFY(!w.running());
    QCOMPARE(a.told.size(), 1);
    QVERIFY2(a.told[0].startsWith("V45 is no class mark"), qPrintable(a.told[0]));
    marks->setText("c10 V30");
    QSignalSpy done(&w, &SpeedWindow::finished);
    w.start();
    QVERIFY(w.running());
    QVERIFY(done.wait(300000));
    auto *table = w.findChild<QTableWidget *>("SpeedTable");
    QCOMPARE(table->rowCount(), 5);   // SEQ1M Q8T1, SEQ1M Q1T1, RND4K Q32T1, RND4K Q1T1, the mix
    QCOMPARE(table->verticalHeaderItem(4)->text(), QStringLiteral("RND4K Q1T1 mix"));
    QVERIFY(table->item(0, 0) && table->item(0, 1) && table->item(4, 0));
    QCOMPARE(table->columnSpan(4, 0), 2);   // the mix is neither reads nor writes alone
    QCOMPARE(table->columnSpan(0, 0), 1);
    QVERIFY2(table->item(0, 0)->text().contains(" MB/s\n"), qPrintable(table->item(0, 0)->text()));
    QCOMPARE(w.verdict(), QStringLiteral("The card meets C10, V30, as far as this host can tell."));
    QVERIFY(w.resultText().contains("SEQ1M Q8T1   read"));
    QCOMPARE(entries(m.path()), QStringList());
    w.findChild<QPushButton *>("SpeedSave")->click();
    QFile saved(*a.saveTo);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(saved.readAll()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1 + 1 + 9 + 1);   // header, run, nine tests, the run's end
    QVERIFY(lines[1].startsWith("run,speed,"));
    QVERIFY2(lines.last().startsWith("speed,speed,") && lines.last().contains(",done,"), qPrintable(lines.last()));

    // Kept in the history as zfm's speed tests are.
    OwnHistory history;
    w.findChild<QSpinBox *>("SpeedSeconds")->setValue(1);
    w.start();
    QVERIFY(done.wait(300000));
    History h(history.database());
    QString why;
    const auto runs = h.runs(QString(), &why);
    QVERIFY2(runs && runs->size() == 1, qPrintable(why));
    QCOMPARE(runs->front().job, QStringLiteral("speed"));
    QCOMPARE(runs->front().records.count(u'\n'), 1 + 9 + 1);
}

QTEST_MAIN(TstCheck)
#include "tst_check.moc"
