// SPDX-License-Identifier: GPL-3.0-or-later
// The quick probe: what its blocks read back tell of the drive's real size
// (hand-made results), where it puts them, and the job on a tmpfs.
#include "jobs/probe.h"
#include "storage/formats.h"
#include "tests/support/testfs.h"

#include <QTest>

using namespace zfm;
using namespace zfm::test;

namespace {

constexpr std::uint64_t kMebi = std::uint64_t{1} << 20;
constexpr std::uint64_t kGibi = std::uint64_t{1} << 30;
constexpr std::uint64_t kEnd = 4 * kGibi;

// Blocks every 16 MiB from `from` up to `to`, as they read back.
std::vector<ProbePointRecord> grid(std::uint64_t from, std::uint64_t to, PointState state, int round = 1)
{
    std::vector<ProbePointRecord> out;
    for (std::uint64_t w = from; w < to; w += 16 * kMebi) {
        ProbePointRecord p;
        p.round = round;
        p.where = w;
        p.bytes = kProbeBlock;
        p.state = state;
        out.push_back(p);
    }
    return out;
}

std::vector<ProbePointRecord> joined(std::initializer_list<std::vector<ProbePointRecord>> parts)
{
    std::vector<ProbePointRecord> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

ProbePointRecord point(std::uint64_t where, PointState state, std::optional<std::uint64_t> holds = std::nullopt)
{
    ProbePointRecord p;
    p.where = where;
    p.bytes = kProbeBlock;
    p.state = state;
    p.holds = holds;
    return p;
}

// A drive that wraps at `size`: each block past it holds the block one
// `size` below, where there is one.
std::vector<ProbePointRecord> wrapping(std::uint64_t size)
{
    std::vector<ProbePointRecord> out = grid(64 * kMebi, size, PointState::Ok);
    for (std::uint64_t w = size; w < kEnd; w += 16 * kMebi)
        out.push_back(w - size >= 64 * kMebi ? point(w, PointState::OtherPoint, w - size) : point(w, PointState::Ok));
    return out;
}

// A view that takes every event and asks nothing.
class QuietView : public JobView {
public:
    void post(const JobEvent &e) override { events.push_back(e); }
    std::vector<JobEvent> events;
};

}   // namespace

Q_DECLARE_METATYPE(std::vector<ProbePointRecord>)

class TstProbe : public QObject {
    Q_OBJECT
private slots:
    void bounds_data();
    void bounds();
    void places();
    void onTmpfs();
};

void TstProbe::bounds_data()
{
    QTest::addColumn<std::vector<ProbePointRecord>>("points");
    QTest::addColumn<bool>("honest");
    QTest::addColumn<qulonglong>("low");
    QTest::addColumn<qulonglong>("high");
    QTest::addColumn<int>("lostAs");
    QTest::addColumn<qulonglong>("badBlocks");
    const qulonglong block = kProbeBlock;
    QTest::newRow("every block held") << grid(64 * kMebi, kEnd, PointState::Ok) << true
                                      << qulonglong(kEnd - 16 * kMebi + block) << qulonglong(kEnd)
                                      << int(PointState::Ok) << 0ull;
    QTest::newRow("zeros from 1 GiB on") << joined(
        {grid(64 * kMebi, kGibi, PointState::Ok), grid(kGibi, kEnd, PointState::Zero)})
                                         << false << qulonglong(kGibi - 16 * kMebi + block) << qulonglong(kGibi)
                                         << int(PointState::Zero) << 0ull;
    QTest::newRow("other data from 3 GiB on (an earlier run's)")
        << joined({grid(64 * kMebi, 3 * kGibi, PointState::Ok), grid(3 * kGibi, kEnd, PointState::Other)}) << false
        << qulonglong(3 * kGibi - 16 * kMebi + block) << qulonglong(3 * kGibi) << int(PointState::Other) << 0ull;
    // The blocks just past 1 GiB fold onto the file system's own (no block
    // of the probe there) and read back their own data; the distance of the
    // first fold still names the size.
    QTest::newRow("wraps at 1 GiB") << wrapping(kGibi) << false << qulonglong(kGibi - 16 * kMebi + block)
                                    << qulonglong(kGibi) << int(PointState::OtherPoint) << 0ull;
    QTest::newRow("a low block holds a high one's data: the high one is past the size")
        << joined({grid(64 * kMebi, 2 * kGibi, PointState::Ok),
                   {point(2 * kGibi, PointState::OtherPoint, 3 * kGibi), point(3 * kGibi, PointState::Ok)}})
        << false << qulonglong(kGibi - 16 * kMebi + block) << qulonglong(kGibi) << int(PointState::OtherPoint) << 0ull;
    // Blocks that fail with an I/O error, below blocks that held: bad
    // blocks of a drive that is its size, never where it ends.
    QTest::newRow("one unreadable block in the middle")
        << joined({grid(64 * kMebi, 2 * kGibi, PointState::Ok),
                   {point(2 * kGibi, PointState::Unreadable)},
                   grid(2 * kGibi + 16 * kMebi, kEnd, PointState::Ok)})
        << true << qulonglong(kEnd - 16 * kMebi + block) << qulonglong(kEnd) << int(PointState::Ok) << 1ull;
    QTest::newRow("a write that failed, and one unreadable, below blocks that held")
        << joined({grid(64 * kMebi, kGibi, PointState::Ok),
                   {point(kGibi + kMebi, PointState::Unwritten), point(3 * kGibi + kMebi, PointState::Unreadable)},
                   grid(kGibi + 16 * kMebi, kEnd, PointState::Ok)})
        << true << qulonglong(kEnd - 16 * kMebi + block) << qulonglong(kEnd) << int(PointState::Ok) << 2ull;
    QTest::newRow("a bad block below the size of a counterfeit: the size still names it")
        << joined({grid(64 * kMebi, kGibi, PointState::Ok),
                   {point(512 * kMebi + kMebi, PointState::Unreadable)},
                   grid(kGibi, kEnd, PointState::Zero)})
        << false << qulonglong(kGibi - 16 * kMebi + block) << qulonglong(kGibi) << int(PointState::Zero) << 1ull;
    // A drive that keeps nothing is said to keep nothing, whatever it gives back.
    QTest::newRow("nothing held") << grid(64 * kMebi, kEnd, PointState::Zero) << false << qulonglong(0) << qulonglong(0)
                                  << int(PointState::Zero) << 0ull;
    QTest::newRow("nothing held, old data read back (a frozen card)")
        << grid(64 * kMebi, kEnd, PointState::Other) << false << qulonglong(0) << qulonglong(0)
        << int(PointState::Other) << 0ull;
    QTest::newRow("a write that failed") << joined(
        {grid(64 * kMebi, kGibi, PointState::Ok), {point(kGibi, PointState::Unwritten)}})
                                         << false << qulonglong(kGibi - 16 * kMebi + block) << qulonglong(kGibi)
                                         << int(PointState::Unwritten) << 0ull;
    // The second round between the bounds narrows them: held 8 MiB below,
    // lost 4 MiB below 1 GiB.
    QTest::newRow("a second round narrows the bounds")
        << joined({grid(64 * kMebi, kGibi, PointState::Ok),
                   grid(kGibi, kEnd, PointState::Zero),
                   {point(kGibi - 8 * kMebi, PointState::Ok), point(kGibi - 4 * kMebi, PointState::Zero)}})
        << false << qulonglong(kGibi - 8 * kMebi + block) << qulonglong(kGibi - 4 * kMebi) << int(PointState::Zero)
        << 0ull;
}

void TstProbe::bounds()
{
    QFETCH(std::vector<ProbePointRecord>, points);
    QFETCH(bool, honest);
    QFETCH(qulonglong, low);
    QFETCH(qulonglong, high);
    QFETCH(int, lostAs);
    QFETCH(qulonglong, badBlocks);
    const HeldBounds b = heldBounds(points, kEnd);
    QCOMPARE(b.honest, honest);
    QCOMPARE(qulonglong(b.low), low);
    QCOMPARE(qulonglong(b.high), high);
    if (!honest)
        QCOMPARE(int(b.lostAs), lostAs);
    QCOMPARE(qulonglong(b.badBlocks), badBlocks);
}

void TstProbe::places()
{
    // A 4 GiB device whose first 64 MiB the file system keeps for itself,
    // and a hole at 2 GiB: the file's spans, out of file order.
    const std::vector<ProbeSpan> spans{
        {1, 0, 64 * kMebi, 2 * kGibi - 64 * kMebi},
        {1, 2 * kGibi - 64 * kMebi, 2 * kGibi + 32 * kMebi, 2 * kGibi - 32 * kMebi},
    };
    auto inside = [&](std::uint64_t p) {
        for (const ProbeSpan &s : spans)
            if (p >= s.where && p + kProbeBlock <= s.where + s.length)
                return true;
        return false;
    };
    const std::vector<std::uint64_t> first = firstPlaces(spans, kEnd);
    QVERIFY(std::is_sorted(first.begin(), first.end()));
    QVERIFY(first.size() >= 400 && first.size() <= 600);
    for (const std::uint64_t p : first)
        QVERIFY2(inside(p) && p % kProbeBlock == 0, qPrintable(QString::number(p)));
    // Every 16 MiB (a drive that wraps at any multiple of it folds one onto
    // another), the last block there is, and more in the last sixteenth.
    for (const std::uint64_t p : {64 * kMebi, kGibi, 2 * kGibi + 32 * kMebi, kEnd - 16 * kMebi})
        QVERIFY2(std::binary_search(first.begin(), first.end(), p), qPrintable(QString::number(p)));
    QVERIFY(std::binary_search(first.begin(), first.end(), kEnd - kProbeBlock));
    QVERIFY(!std::binary_search(first.begin(), first.end(), 2 * kGibi));   // in the hole
    const auto tail = std::count_if(first.begin(), first.end(), [](std::uint64_t p) { return p >= kEnd - kEnd / 16; });
    QVERIFY(tail >= 200);

    const std::vector<std::uint64_t> between = placesBetween(spans, kGibi - 16 * kMebi, kGibi, 32);
    QCOMPARE(between.size(), std::size_t(32));
    for (const std::uint64_t p : between)
        QVERIFY(p > kGibi - 16 * kMebi && p + kProbeBlock <= kGibi && p % kProbeBlock == 0);
    QVERIFY(placesBetween(spans, 2 * kGibi - kMebi, 2 * kGibi + 16 * kMebi, 32).empty() == false);
    QVERIFY(placesBetween(spans, 2 * kGibi + 4 * kMebi, 2 * kGibi + 16 * kMebi, 32).empty());   // all in the hole
    QVERIFY(placesBetween(spans, kGibi, kGibi + kProbeBlock, 32).empty());
}

void TstProbe::onTmpfs()
{
    // The job itself: honest on memory, its files gone; other files need
    // --yes; a probe stopped before it starts writes nothing.
    TmpfsMount m(64 << 20);
    ZFM_REQUIRE_MOUNT(m);
    QuietView view;
    Prober prober(view);
    ProbeOptions o;
    o.folder = m.path();
    ProbeRecord r = prober.run(o);
    QCOMPARE(probeStatusName(r.status), QStringLiteral("honest"));
    QVERIFY(r.points > 50 && r.okPoints == r.points && r.rounds == 1);
    QCOMPARE(r.files, std::uint64_t(1));
    QVERIFY(entries(m.path()).isEmpty());
    const auto verdicts = std::count_if(view.events.begin(), view.events.end(),
                                        [](const JobEvent &e) { return std::holds_alternative<ev::ProbeDone>(e); });
    QCOMPARE(verdicts, 1);

    writeFile(m.path() + "/holiday.jpg", "photo");
    r = prober.run(o);
    QCOMPARE(probeStatusName(r.status), QStringLiteral("refused"));
    QCOMPARE(entries(m.path()), QStringList{"holiday.jpg"});
    o.yes = true;
    o.keepFiles = true;
    r = prober.run(o);
    QCOMPARE(probeStatusName(r.status), QStringLiteral("honest"));
    QCOMPARE(entries(m.path()), (QStringList{"ZindrelFileprobe1.junk", "holiday.jpg"}));
    o.keepFiles = false;   // a probe's older files go first
    QCOMPARE(probeStatusName(prober.run(o).status), QStringLiteral("honest"));
    QCOMPARE(entries(m.path()), QStringList{"holiday.jpg"});

    StopToken stop;
    stop.request();
    r = prober.run(o, stop);
    QCOMPARE(probeStatusName(r.status), QStringLiteral("stopped"));
    QCOMPARE(r.points, std::uint64_t(0));
    QCOMPARE(entries(m.path()), QStringList{"holiday.jpg"});
}

QTEST_GUILESS_MAIN(TstProbe)
#include "tst_probe.moc"
