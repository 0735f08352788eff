// SPDX-License-Identifier: GPL-3.0-or-later
// Rates are the drive's: fragmented files are on the drive before the job's
// rate is shown, and a drive that loses bytes it had accepted is reported,
// never shown as a rate or taken for a full drive.
#include "jobs/maker.h"
#include "storage/formats.h"
#include "tests/support/fakehost.h"
#include "tests/support/testfs.h"

#include <QTest>

using namespace zfm;
using namespace zfm::test;

class TstFlush : public QObject {
    Q_OBJECT
private slots:
    void thinDriveIsReported_data();
    void thinDriveIsReported();
    void fragmentsReachTheDrive_data();
    void fragmentsReachTheDrive();
};

void TstFlush::thinDriveIsReported_data()
{
    QTest::addColumn<bool>("fill");
    QTest::addColumn<qulonglong>("fsBytes");
    QTest::addColumn<qulonglong>("backingBytes");
    // 4 fragment files of 16 MiB on 256 MiB that only 24 MiB back; Fill Disk
    // of about 1.1 GiB on 64 MiB.
    QTest::newRow("fragmented files") << false << (256ull << 20) << (24ull << 20);
    QTest::newRow("Fill Disk") << true << (1200ull << 20) << (64ull << 20);
}

void TstFlush::thinDriveIsReported()
{
    QFETCH(bool, fill);
    QFETCH(qulonglong, fsBytes);
    QFETCH(qulonglong, backingBytes);
    Ext4Image fs(fsBytes, backingBytes);
    ZFM_REQUIRE_MOUNT(fs);

    FakeHost host;
    Maker maker(host, host);
    host.path = fs.path();
    host.fill = fill;
    host.frag = !fill;
    host.text1 = QString::number(16 << 20);
    host.text2 = "4";
    host.text3 = "4";
    maker.make();

    QCOMPARE(host.messages.size(), 1);
    QVERIFY2(host.messages.first().startsWith("Cannot write " + fs.path() + "/ZindrelFile"),
             qPrintable(host.messages.first()));
    // Never the words of a full drive alone: the drive lost what it had taken.
    QVERIFY2(host.messages.first().contains(": the drive did not store data it had accepted ("),
             qPrintable(host.messages.first()));
    QVERIFY2(host.lines.isEmpty(), qPrintable(host.lines.join(u'\n')));   // no rate for lost bytes
    if (fill)   // the lost file is not counted as complete, and the fill not as done
        QCOMPARE(host.compHistory, QStringList{"Start DiskFill"});
    QCOMPARE(host.shapeVisible, false);   // the frame's finish ran
}

void TstFlush::fragmentsReachTheDrive_data()
{
    QTest::addColumn<bool>("ext4");
    QTest::newRow("tmpfs") << false;
    QTest::newRow("ext4 image") << true;
}

void TstFlush::fragmentsReachTheDrive()
{
    QFETCH(bool, ext4);
    std::unique_ptr<TmpfsMount> tmpfs;
    std::unique_ptr<Ext4Image> image;
    QString folder;
    if (ext4) {
        image = std::make_unique<Ext4Image>(256ull << 20);
        ZFM_REQUIRE_MOUNT(*image);
        folder = image->path();
    } else {
        tmpfs = std::make_unique<TmpfsMount>(128ull << 20);
        ZFM_REQUIRE_MOUNT(*tmpfs);
        folder = tmpfs->path();
    }

    FakeHost host;
    Maker maker(host, host);
    host.path = folder;
    host.frag = true;
    host.text1 = QString::number(8 << 20);
    host.text2 = "4";
    host.text3 = "8";
    maker.make();
    QVERIFY2(host.messages.isEmpty(), qPrintable(host.messages.join(u'\n')));
    QCOMPARE(host.lines.size(), 1);
    QVERIFY(host.lines.first().startsWith("8.00Mbyte X 4 : "));
    for (int k = 1; k <= 4; ++k) {
        const QString f = fragName(folder, k);
        QCOMPARE(fileSize(f), qint64(8 << 20));
        if (ext4)   // flushed and dropped: nothing of it is left in the cache
            QCOMPARE(cachedPages(f), qint64(0));
    }
}

QTEST_APPLESS_MAIN(TstFlush)
#include "tst_flush.moc"
