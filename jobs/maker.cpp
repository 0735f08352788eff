#include "maker.h"

#include "clock.h"
#include "formats.h"
#include "freespace.h"
#include "junkfiles.h"
#include "storageerror.h"

#include <cmath>
#include <new>
#include <optional>
#include <vector>

namespace zfm {

namespace {

// The window was closed at an event point: the job writes nothing more.
struct JobAborted {};

// Why a job cannot go on: a setting refused before anything is written, or
// old files that could not be deleted. Shown as it stands.
struct JobError {
    QString message;
};

} // namespace

class Maker::Events final : public ChunkEvents {
public:
    explicit Events(Maker &m) : m_maker(m) {}
    void chunkWritten(long long i) override
    {
        m_maker.flipShape();
        m_maker.m_host.setFsizeCaption(plain(64.0 * double(i)));
        m_maker.eventPoint();
    }
    bool stopRequested() const override { return m_maker.m_stop; }

private:
    Maker &m_maker;
};

Maker::Maker(JobHost &host)
    : freeSpace([](const QString &p) { return getFreeSpace(p); }),
      clock([] { return tickMs(); }),
      m_host(host)
{
}

void Maker::eventPoint()
{
    m_host.processEvents();
    if (m_host.closing())
        throw JobAborted{};
}

void Maker::flipShape()
{
    m_host.setShapeColour(flipBlue(m_host.shapeColour()));
}

void Maker::make()
{
    if (m_running)
        return;   // the job in progress has the buffer and the file slot
    m_running = true;
    struct Running {
        bool &flag;
        ~Running() { flag = false; }
    } running{m_running};

    m_stop = false;
    m_start = clock();
    m_host.clearList();
    m_host.setShapeVisible(true);
    try {
        frame();
    } catch (const JobAborted &) {
        return;   // the window is going away: write nothing more, show nothing more
    } catch (const StorageError &e) {
        m_host.message(e.message());
    } catch (const JobError &e) {
        m_host.message(e.message);
    } catch (const std::bad_alloc &) {
        m_host.message(QStringLiteral("Not enough memory to go on with the job (the write buffer alone takes 64 MiB)."));
    }
    m_buf.resetZero(2);
    m_host.setShapeVisible(false);
    m_host.setFsizeVisible(false);
    m_host.setTimeCaption(grouped(elapsedMs(m_start, clock())) + QStringLiteral("mSec"));
    m_host.setFreeCaption(freeCaptionNow());
}

void Maker::frame()
{
    eventPoint();
    if (m_host.fragment()) {
        fragmentBranch();
        return;
    }
    m_host.setFsizeCaption(QStringLiteral("0"));
    m_host.setFsizeVisible(true);
    eventPoint();
    if (m_host.fillDisk())
        prcFill();
    else
        prcMake();
}

QString Maker::freeCaptionNow() const
{
    try {
        return freeCaption(bytesToMB(freeSpace(m_host.folder())));
    } catch (const StorageError &) {
        return QStringLiteral(" unknown");
    }
}

// A setting as a message quotes it: a pasted 400-digit number is cut short.
static QString quoted(const QString &text)
{
    constexpr qsizetype kLongest = 40;
    return u'"' + (text.size() > kLongest ? text.left(kLongest) + u'\u2026' : text) + u'"';
}

static void checkSize(double size, const QString &text)
{
    if (!std::isfinite(size) || size < 0)
        throw JobError{QStringLiteral("The file size %1 cannot be written: it must be 0 bytes or more.").arg(quoted(text))};
}

static void checkCount(double count, const QString &text)
{
    if (!std::isfinite(count) || roundHalfEven(count) > Maker::kMaxCount)
        throw JobError{QStringLiteral("The file count %1 is too large: at most %2 files can be numbered.")
                               .arg(quoted(text), plain(Maker::kMaxCount))};
}

void Maker::prcMake()
{
    const QString sizeText = m_host.sizeText(), countText = m_host.countText();
    const double size = toNumber(sizeText);
    const double count = toNumber(countText);
    checkSize(size, sizeText);
    checkCount(count, countText);

    const double free = freeSpace(m_host.folder());
    if (free < size * count) {
        m_host.message(QStringLiteral("Size Over"));
        return;
    }
    const double n = roundHalfEven(count);
    Events events(*this);
    try {
        for (double i = 1; i <= n; ++i) {
            flipShape();
            m_host.setCountText(plain(i) + u'/' + plain(count));
            eventPoint();
            if (m_host.rndData())
                m_buf.makeRndData(m_rng, WriteBuffer::bytesUsedBy(size));
            const std::int32_t t = clock();
            const QString name = junkName(m_host.folder(), i);
            m_writer.makeFile(size, name, events);
            const double ms = double(elapsedMs(t, clock())) + 1.0;
            m_host.addLine(resultLine(i, ms, size));
            if (m_stop)
                break;
        }
    } catch (const JobAborted &) {
        throw;
    } catch (...) {
        m_host.setCountText(plain(count));   // the user's setting comes back
        throw;
    }
    m_host.setCountText(plain(count));
}

FillPlan Maker::showFillPlan()
{
    const double free = freeSpace(m_host.folder());
    FillPlan plan;
    plan.count = std::floor(free / kGiB);
    plan.rest = free - kGiB * plan.count;
    m_host.setFillPlan(plain(plan.count), plain(plan.rest));
    return plan;
}

void Maker::refreshFillPlan()
{
    try {
        showFillPlan();
    } catch (const StorageError &) {
        m_host.setFillPlan(QStringLiteral("?"), QStringLiteral("?"));
    }
}

void Maker::prcFill()
{
    const FillPlan plan = showFillPlan();
    m_host.setCompCaption(QStringLiteral("Start DiskFill"));
    Events events(*this);
    double i = 1;
    double last = 0;
    try {
        for (i = 1; i <= plan.count; ++i) {
            if (m_host.rndData())
                m_buf.makeRndData(m_rng);
            m_writer.makeFile(kGiB, junkName(m_host.folder(), i), events);
            m_host.setCompCaption(plain(i) + QStringLiteral("Files complete"));
            if (m_stop)
                break;
        }
        const bool stopped = i <= plan.count;
        // The remainder file takes the next number, or after a Stop the
        // number of the file during which Stop was seen.
        const bool rest = plan.rest > 0;
        if (rest)
            m_writer.makeFile(plan.rest, junkName(m_host.folder(), i), events);
        last = (rest || stopped) ? i : i - 1;
    } catch (const StorageError &e) {
        // A full drive is where Fill Disk is meant to end: the file cut short
        // stays, and the job is finished.
        if (!e.diskFull())
            throw;
        last = i;
    }
    m_host.setCompCaption(plain(last) + QStringLiteral("Files complete"));
}

void Maker::fragmentBranch()
{
    const QString sizeText = m_host.sizeText(), countText = m_host.countText();
    const double fSize = toNumber(sizeText);
    const double fCount = toNumber(countText);
    const QString strPath = m_host.folder();
    const QString splitText = m_host.splitText();
    const double dCount = toNumber(splitText);
    checkSize(fSize, sizeText);
    checkCount(fCount, countText);
    if (!std::isfinite(dCount) || dCount < 1)
        throw JobError{QStringLiteral("The split count %1 cannot be used: each file needs 1 piece or more.").arg(quoted(splitText))};
    if (fCount < 0)
        throw JobError{QStringLiteral("The file count %1 cannot be used: fragmented files need a count of 0 or more.")
                           .arg(quoted(countText))};

    MakeFlg(strPath, fSize, fCount, dCount);
    std::int32_t elapsed = elapsedMs(m_start, clock());
    if (elapsed <= 0)
        elapsed = 1;   // within one clock tick: still show a rate
    m_host.addLine(fragmentSummary(fSize, fCount, elapsed));
}

void Maker::MakeFlg(const QString &strPath, double fSize, double fCount, double dCount)
{
    const DeleteResult old = deleteJunk(strPath, kFragPrefix, m_writer.openFile());
    if (old.failed)
        throw JobError{old.firstError};

    // The folder was read once, before the first piece: names are built from
    // it, so a new folder chosen meanwhile does not move the running job. They
    // are kept in a table, up to a size where building them as they are needed
    // costs less than holding them.
    const double n = fCount >= 1 ? std::floor(fCount) : 0;
    std::vector<QString> table;
    if (n <= 65536) {
        table.reserve(std::size_t(n));
        for (double k = 1; k <= n; ++k)
            table.push_back(fragName(strPath, k));
    }
    auto name = [&](double k) { return table.empty() ? fragName(strPath, k) : table[std::size_t(k) - 1]; };

    // Each file as its first piece created it: every later piece is written
    // only into that same file. Grown only as files are created, so it holds
    // 16 bytes for each file this job put on the drive.
    std::vector<std::optional<FileId>> made;
    Events events(*this);
    auto write = [&](double k, double bytes) {
        const std::size_t i = std::size_t(k) - 1;
        std::optional<FileId> id = i < made.size() ? made[i] : std::nullopt;
        m_writer.fWrite(name(k), bytes, m_host.rndData(), m_rng, freeSpace, events, id);
        if (id && i >= made.size())
            made.resize(i + 1);
        if (id)
            made[i] = id;
    };

    const double piece = std::floor(fSize / dCount);
    const double last = fSize - (dCount - 1) * piece;
    if (n >= 1) {
        for (double p = 1; p <= dCount - 1; ++p) {
            const QString held = plain(std::floor(piece * p / kMiB));   // what each file holds after this pass
            for (double k = 1; k <= n; ++k) {
                write(k, piece);
                flipShape();
                m_host.setFsizeCaption(held);
                eventPoint();
            }
            if (m_stop)
                break;
        }
    }
    for (double k = 1; k <= n; ++k)
        write(k, last);
    // On the drive before the job's clock is read: the rate is the drive's,
    // and bytes it lost are reported rather than shown as a rate.
    for (std::size_t i = 0; i < made.size(); ++i)
        if (made[i])
            m_writer.flushPieces(name(double(i + 1)), *made[i]);
}

void Maker::delFiles()
{
    try {
        const DeleteResult r = deleteJunk(m_host.folder(), kJunkPrefix, m_writer.openFile());
        if (r.failed == 1)
            m_host.message(r.firstError);
        else if (r.failed > 1)
            m_host.message(QStringLiteral("%1 junk files could not be deleted. The first: %2")
                               .arg(r.failed).arg(r.firstError));
    } catch (const StorageError &e) {
        m_host.message(e.message());
    }
}

void Maker::rndChanged(bool on)
{
    if (!on)
        m_buf.resetZeroWhenIdle(1);
}

} // namespace zfm
