// SPDX-License-Identifier: GPL-3.0-or-later
// Fragmented files must really interleave on the drive: on ext4 each file of
// P pieces ends with about P extents, where plain appends would give one.
#include "jobs/maker.h"
#include "storage/formats.h"
#include "tests/support/fakehost.h"
#include "tests/support/testfs.h"

#include <QTest>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

using namespace zfm;
using namespace zfm::test;

namespace {

int extents(const QString &path)
{
    const int fd = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct fiemap fm {};
    fm.fm_length = FIEMAP_MAX_OFFSET;
    fm.fm_flags = FIEMAP_FLAG_SYNC;
    fm.fm_extent_count = 0;   // count only
    const int r = ::ioctl(fd, FS_IOC_FIEMAP, &fm);
    ::close(fd);
    return r == 0 ? int(fm.fm_mapped_extents) : -1;
}

}   // namespace

class TstInterleave : public QObject {
    Q_OBJECT
private slots:
    void piecesInterleaveOnExt4();
};

void TstInterleave::piecesInterleaveOnExt4()
{
    Ext4Image fs(128 << 20);
    ZFM_REQUIRE_MOUNT(fs);
    const QString mnt = fs.path();

    FakeHost host;
    Maker maker(host, host);
    host.path = mnt;
    host.frag = true;
    host.text1 = QString::number(64 * 16384);   // 64 pieces of 16 KiB
    host.text2 = "4";
    host.text3 = "64";
    maker.make();
    QVERIFY(host.messages.isEmpty());
    for (int k = 1; k <= 4; ++k) {
        const QString f = fragName(mnt, k);
        QCOMPARE(fileSize(f), 64 * 16384);
        const int n = extents(f);
        QVERIFY2(n >= 48, qPrintable(QStringLiteral("%1 has %2 extents").arg(f).arg(n)));
    }
}

QTEST_APPLESS_MAIN(TstInterleave)
#include "tst_interleave.moc"
