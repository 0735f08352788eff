// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/terminal.h"

#include "jobs/history.h"
#include "jobs/junkfiles.h"
#include "jobs/maker.h"
#include "jobs/probe.h"
#include "jobs/recordtext.h"
#include "jobs/report.h"
#include "jobs/runrecord.h"
#include "jobs/speed.h"
#include "jobs/verify.h"
#include "storage/clock.h"
#include "storage/folder.h"
#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/storageerror.h"
#include "storage/systemdrive.h"
#include "version.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zfm::cli {

namespace {

// Set by the handler on whichever thread the signal lands, read by the main
// thread: lock-free atomics, which are safe in a handler and across threads.
std::atomic<int> g_interrupts = 0;
std::atomic<int> g_signal = 0;
// The write end of the main thread's wake-up pipe, or -1.
std::atomic<int> g_wakeFd = -1;
static_assert(std::atomic<int>::is_always_lock_free);

// One byte into the wake-up pipe: safe in a signal handler, and errno is
// left as it was for the code the signal interrupted.
void wakeMainThread()
{
    const int fd = g_wakeFd.load();
    if (fd < 0)
        return;
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);   // a full pipe is already awake
    errno = saved;
}

// While a device probe holds blocks it changed, a second stop signal does not
// end the program: it waits for them to go back.
std::atomic<bool> g_holdsDeviceBlocks = false;

extern "C" void onStopSignal(int sig)
{
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    if (g_interrupts.fetch_add(1) + 1 >= 2 && !g_holdsDeviceBlocks.load())
        ::_exit(128 + sig);
    wakeMainThread();
}

// The main thread sleeps here between redraws of the status line, and is
// woken at once by a stop signal, a job that ended, or records that could
// not be written.
class WakeUp {
public:
    WakeUp()
    {
        if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0)
            m_fds[0] = m_fds[1] = -1;   // then it wakes at each redraw only
        g_wakeFd = m_fds[1];
    }
    ~WakeUp()
    {
        g_wakeFd = -1;
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    WakeUp(const WakeUp &) = delete;
    WakeUp &operator=(const WakeUp &) = delete;

    // Waits up to `ms` for a wake-up, and takes every byte that came.
    void wait(int ms)
    {
        if (m_fds[0] < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return;
        }
        struct pollfd p {
            m_fds[0], POLLIN, 0
        };
        if (::poll(&p, 1, ms) > 0) {
            char bytes[64];
            while (::read(m_fds[0], bytes, sizeof bytes) > 0) {}
        }
    }

private:
    int m_fds[2] = {-1, -1};
};

// The job a command runs.
Job jobOf(Command c)
{
    switch (c) {
    case Command::Fill:
        return Job::Fill;
    case Command::Fragment:
        return Job::Fragment;
    case Command::Delete:
        return Job::Delete;
    case Command::Verify:
        return Job::Verify;
    case Command::Probe:
        return Job::Probe;
    case Command::Speed:
        return Job::Speed;
    default:
        return Job::Make;
    }
}

// The stop signal as a person sends it.
QString signalName(int sig)
{
    switch (sig) {
    case SIGINT:
        return QStringLiteral("Ctrl-C");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(sig);
    }
}

void printError(const QString &text)
{
    std::fprintf(stderr, "zfm: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

}   // namespace

void catchInterrupts()
{
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGPIPE, SIGXFSZ})
        ::sigaction(sig, &ignore, nullptr);
}

bool interrupted()
{
    return g_interrupts > 0;
}

void holdDeviceBlocks(bool holds)
{
    g_holdsDeviceBlocks = holds;
}

int interruptSignal()
{
    return g_signal;
}

JobOutput::JobOutput(const Options &options, Console &console, Lane &lane, QString tag)
    : m_format(options.format), m_chunks(options.chunks), m_folder(options.folder), m_console(console), m_lane(lane),
      m_tag(std::move(tag)), m_keeping(!options.noHistory && !historyOffByEnvironment())
{
}

void JobOutput::text(const QString &lines)
{
    runFirst();
    // Names were quoted where they were rendered; what is left of control
    // characters is escaped, so every line printed is the program's own.
    for (const QString &line : lines.split(u'\n'))
        m_console.put(escapedControls(m_tag.isEmpty() ? line : m_tag + QStringLiteral(": ") + line));
}

void JobOutput::message(const QString &text)
{
    m_console.message(m_tag.isEmpty() ? text : m_tag + QStringLiteral(": ") + text);
}

void JobOutput::run(const RunRecord &r)
{
    m_run = r;
    m_runKept = r;
    m_kept.clear();
}

std::optional<std::pair<RunRecord, QString>> JobOutput::kept() const
{
    if (!m_runKept || m_kept.empty())
        return std::nullopt;
    QString lines = jsonLine(*m_runKept) + u'\n';
    for (const auto &kept : m_kept)
        lines += std::visit(
                     [&](auto r) {
                         r.folder = m_folder;
                         return jsonLine(r);
                     },
                     kept)
            + u'\n';
    return std::pair{*m_runKept, lines};
}

void JobOutput::runFirst()
{
    if (!m_run)
        return;
    const RunRecord r = *std::exchange(m_run, std::nullopt);
    if (m_format == Format::Csv)
        m_console.headerOnce(csvHeader());
    if (m_format == Format::Text)
        m_console.put(escapedControls(m_tag.isEmpty() ? textLine(r) : m_tag + QStringLiteral(": ") + textLine(r)));
    else
        m_console.put(m_format == Format::Csv ? csvLine(r) : jsonLine(r));
    if (const QString warning = runWarning(r); !warning.isEmpty())
        message(QStringLiteral("warning: ") + warning);
}

void JobOutput::jobStarted(const JobStart &start)
{
    runFirst();
    m_lane.begin(start, preciseMs());
}

void JobOutput::fileDone(const FileRecord &r)
{
    m_lane.fileDone(r.bytes);
    keep(r);
    if (m_format != Format::Text) {
        machine(r);
        return;
    }
    if (const QString line = textLine(r); !line.isEmpty())
        text(line);
}

void JobOutput::chunkDone(const ChunkRecord &r)
{
    m_lane.chunkDone(r.bytes);
    keep(r);
    if (!m_chunks)
        return;
    if (m_format == Format::Text)
        text(textLine(r));
    else
        machine(r);
}

void JobOutput::jobDone(const JobRecord &r)
{
    m_lane.end();
    (r.job == Job::Verify ? m_lastRead : m_lastJob) = r;
    if (r.refused)
        return;   // nothing ran: the reason is on stderr
    keep(r);
    if (m_format == Format::Text) {
        if (const QString line = listLine(r); !line.isEmpty())
            text(line);
        text(textSummary(r));
    } else {
        machine(r);
    }
}

void JobOutput::probeReserved(const ev::ProbeReserved &r)
{
    runFirst();
    if (m_format == Format::Text)
        text(QStringLiteral("reserved %1 in %2 %3 without writing it (%4 s)")
                 .arg(sizeText(r.bytes))
                 .arg(r.files)
                 .arg(r.files == 1 ? u"file" : u"files")
                 .arg(fixed(r.ms / 1000, 2)));
}

void JobOutput::probeRound(const ev::ProbeRound &r)
{
    if (m_format == Format::Text)
        text(QStringLiteral("round %1: %2 of %3 blocks as written%4")
                 .arg(r.round)
                 .arg(r.okPoints)
                 .arg(r.points)
                 .arg(r.okPoints == r.points
                          ? QString()
                          : QStringLiteral(", held up to %1, lost from %2").arg(sizeText(r.low), sizeText(r.high))));
}

void JobOutput::probePoint(const ProbePointRecord &r)
{
    keep(r);
    if (m_format != Format::Text)
        machine(r);
}

void JobOutput::probeDone(const ProbeRecord &r)
{
    m_lastProbe = r;
    m_lane.end();
    if (r.status == ProbeRecord::Status::Refused || r.status == ProbeRecord::Status::CannotProbe)
        return;   // nothing was written: the reason is on stderr
    keep(r);
    if (m_format == Format::Text) {
        if (const QString summary = textSummary(r); !summary.isEmpty())
            text(summary);
    } else {
        machine(r);
    }
}

void JobOutput::speedFileWritten(const ev::SpeedFileWritten &w)
{
    runFirst();
    if (m_format == Format::Text)
        text(speedFileLine(w.bytes, w.ms, w.sustainedMBps, w.io));
}

void JobOutput::speedTest(const SpeedTestRecord &r)
{
    keep(r);
    if (m_format == Format::Text)
        text(textLine(r));
    else
        machine(r);
}

void JobOutput::speedDone(const SpeedRecord &r)
{
    m_lane.end();
    if (r.status == SpeedRecord::Status::Refused)
        return;   // nothing was written: the reason is on stderr
    keep(r);
    if (m_format != Format::Text) {
        machine(r);
        return;
    }
    if (!r.engineNote.isEmpty())
        text(QStringLiteral("engine: %1 (%2)").arg(r.engine, r.engineNote));
    for (const MarkVerdict &v : r.marks)
        text(markLine(v));
    if (!r.marks.empty())
        text(marksCaveat());
}

void JobOutput::fillStep(std::uint64_t filesComplete)
{
    // The window shows the last step again as the job ends: printed once.
    if (m_format != Format::Text || m_lastStep == filesComplete)
        return;
    m_lastStep = filesComplete;
    text(fillStepLine(filesComplete));
}

TerminalHost::TerminalHost(const Options &options, JobOutput &output, Lane &lane)
    : m_options(options), m_output(output), m_lane(lane)
{
    struct statvfs st {};
    m_readOnlyAtStart = ::statvfs(QFile::encodeName(options.folder).constData(), &st) == 0 && (st.f_flag & ST_RDONLY);
}

Job TerminalHost::job() const
{
    // What the Make command runs: delete and verify are no jobs of its.
    const Job j = jobOf(m_options.command);
    return j == Job::Fill || j == Job::Fragment ? j : Job::Make;
}

JobTuning TerminalHost::tuning() const
{
    JobTuning t;
    t.pacing.step = kWriteStep;
    t.pacing.stopWithin = true;
    t.pacing.maxBytesPerSecond = m_options.maxRate;
    t.leave = static_cast<std::uint64_t>(std::ceil(m_options.leave));
    t.replacedCountsAsFree = true;
    t.fillClearsOldFiles = true;
    t.fillTakesWhatCallerCanWrite = true;
    return t;
}

void TerminalHost::post(const JobEvent &e)
{
    std::visit(Overloaded{
                   [&](const ev::Started &r) { m_output.jobStarted(r.start); },
                   [&](const ev::FileDone &r) { m_output.fileDone(r.record); },
                   [&](const ev::ChunkDone &r) { m_output.chunkDone(r.record); },
                   [&](const ev::JobDone &r) { m_output.jobDone(r.record); },
                   [&](const ev::PieceWritten &p) { m_lane.eachHolds(static_cast<std::uint64_t>(p.eachHolds)); },
                   [&](const ev::FillStep &f) { m_output.fillStep(f.filesComplete); },
                   [&](const ev::Failure &f) {
                       failure(f.text);
                       // A drive whose file system turns read-only while it is
                       // filled has most likely lost its own metadata.
                       if (f.error == EROFS && (job() == Job::Fill || job() == Job::Make)) {
                           if (m_readOnlyAtStart)
                               m_output.message(QStringLiteral("%1 is on a file system mounted read-only: mount it "
                                                               "read-write to write there")
                                                    .arg(shownText(m_options.folder)));
                           else
                               m_output.message(QStringLiteral(
                                   "a file system that turns read-only while it is written is a typical sign of a "
                                   "drive smaller than it claims: mount it again and run zfm verify"));
                       }
                   },
                   [&](const ev::Warning &w) { m_output.message(w.text); },
                   [&](const ev::Refused &r) { refusal(r.refusal); },
                   [&](const ev::SizeOver &s) { sizeOver(s.needed, s.free); },
                   [&](const ev::ProbeReserved &r) { m_output.probeReserved(r); },
                   [&](const ev::ProbeRound &r) { m_output.probeRound(r); },
                   [&](const ev::ProbePoint &p) { m_output.probePoint(p.record); },
                   [&](const ev::ProbeDone &d) { m_output.probeDone(d.record); },
                   [&](const ev::SpeedFileWritten &w) { m_output.speedFileWritten(w); },
                   [&](const ev::SpeedTestDone &t) { m_output.speedTest(t.record); },
                   [&](const ev::SpeedDone &d) { m_output.speedDone(d.record); },
                   [](const auto &) {},   // the window's captions and colours
               },
               e);
}

void TerminalHost::failure(const QString &text)
{
    m_failed = true;
    m_output.message(text);
}

void TerminalHost::sizeOver(double needed, std::uint64_t free)
{
    QString text = QStringLiteral("Size Over: the files need %1 bytes (%2 MiB), %3 holds %4 bytes (%5 MiB) free")
                       .arg(plain(needed), fixed(needed / kMiB, 2), m_options.folder, QString::number(free),
                            fixed(static_cast<double>(free) / kMiB, 2));
    // A probe that was killed leaves its reservation, which takes the free space.
    try {
        const Folder folder(m_options.folder);
        QStringList left;
        std::uint64_t bytes = 0;
        for (const QByteArray &name : listJunk(folder, kProbePrefix)) {
            struct stat st {};
            if (::fstatat(folder.fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                left << shownText(QString::fromUtf8(name));
                bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
            }
        }
        if (!left.isEmpty())
            text += QStringLiteral("; %1, left by a probe that did not end, %2 %3: zfm delete %4 removes it")
                        .arg(left.join(QStringLiteral(", ")), left.size() == 1 ? u"takes" : u"take", sizeText(bytes),
                             shownText(m_options.folder));
    } catch (const StorageError &) {
    }
    refuse(text);
}

void TerminalHost::refusal(const Refusal &r)
{
    const QString shown = r.setting() == Refusal::Size ? m_options.sizeText
        : r.setting() == Refusal::Count                ? m_options.countText
        : r.setting() == Refusal::Leave                ? m_options.leaveText
                                                       : m_options.piecesText;
    refuse(refusalText(r, shown));
}

void TerminalHost::refuse(const QString &text)
{
    m_refused = true;
    m_output.message(text);
}

namespace {

// A folder must be there, and be a folder, before anything is asked of it.
// zfm probe --restore FILE DEVICE: 0 every block back as it was, 2 refused
// (the device in use, not a block device, a file that is no backup), 1 else.
int runRestore(const Options &options)
{
    const RestoreResult r = restoreFromBackup(options.restore, options.folder);
    if (!r.error.isEmpty() && r.blocks == 0 && r.failed == 0) {
        printError(r.error);
        return 2;
    }
    if (!r.ok()) {
        printError(QStringLiteral("%1 of the blocks in %2 could not be put back on %3: %4")
                       .arg(r.failed)
                       .arg(shownText(options.restore), shownText(options.folder), r.error));
        return 1;
    }
    if (options.format == Format::Text && !options.quiet)
        std::fputs(qPrintable(QStringLiteral("%1 blocks put back on %2, each read back as it was; %3 is no longer "
                                             "needed\n")
                                  .arg(r.blocks)
                                  .arg(shownText(options.folder), shownText(options.restore))),
                   stdout);
    return 0;
}

bool folderUsable(const QString &folder)
{
    struct stat st {};
    try {
        if (::stat(nativePath(folder).constData(), &st) != 0)
            throw StorageError(QStringLiteral("Cannot use the folder"), folder, errno);
        if (!S_ISDIR(st.st_mode))
            throw StorageError(QStringLiteral("Cannot use the folder"), folder, ENOTDIR);
    } catch (const StorageError &e) {
        printError(e.message());
        return false;
    }
    return true;
}

// What each folder's lines, messages and status are tagged with: its name
// as a terminal shows it, and where two would print alike (the same letters
// composed differently, NFC and NFD), its place on the command line too.
QStringList distinctTags(const QStringList &names)
{
    QStringList tags;
    for (qsizetype i = 0; i < names.size(); ++i) {
        bool alike = false;
        for (qsizetype j = 0; j < names.size() && !alike; ++j)
            alike = j != i
                && names[j].normalized(QString::NormalizationForm_C)
                    == names[i].normalized(QString::NormalizationForm_C);
        tags << (alike ? QStringLiteral("%1 [%2]").arg(shownText(names[i])).arg(i + 1) : shownText(names[i]));
    }
    return tags;
}

// Two names of one folder (a link, a bind mount): the second one named, or
// none.
std::optional<QString> sameFolderTwice(const QStringList &folders)
{
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const QString &f : folders) {
        struct stat st {};
        if (::stat(nativePath(f).constData(), &st) != 0)
            continue;
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            return f;
        seen.push_back(id);
    }
    return std::nullopt;
}

// What is run in one folder, where and when.
RunRecord runRecord(const Options &o)
{
    RunRecord r = newRunRecord(QStringLiteral("zfm"), jobOf(o.command), o.folder, true);
    if (!o.host.isEmpty())
        r.host = o.host;
    const bool sized =
        o.command == Command::Make || o.command == Command::Fragment || (o.command == Command::Verify && o.sizeGiven);
    if (sized && o.sizes.size >= 0 && o.sizes.size < 18446744073709551616.0)
        r.size = settingBytes(o.sizes.size);
    if (o.command == Command::Make || o.command == Command::Fragment)
        r.count = o.sizes.count;
    if (o.command == Command::Fragment || o.command == Command::Verify)
        r.pieces = o.sizes.pieces;
    if (o.command == Command::Speed)
        r.size = o.speed.size;
    if (o.command == Command::Probe || o.command == Command::Speed)
        r.data = dataName(DataKind::Stamped);
    else if (o.command != Command::Delete) {
        if (o.data)
            r.data = dataName(*o.data);
        else if (o.command != Command::Verify)
            r.data = dataName(DataKind::Stamped);
    }
    if (o.maxRate > 0)
        r.maxRate = o.maxRate;
    if (o.command == Command::Fill || o.command == Command::Probe)
        r.leave = static_cast<std::uint64_t>(std::ceil(o.leave));
    if (o.command == Command::Verify || o.command == Command::Probe || o.verifyAfter)
        r.readFrom = readBackFrom(r.drive);
    return r;
}

Options inFolder(Options o, const QString &folder)
{
    o.folder = folder;
    return o;
}

// How many jobs have ended; the main thread is woken as each one does, so
// that the program does not wait out a redraw period after the last one.
struct Finished {
    std::atomic<std::size_t> count = 0;
};

// One folder's job (and its verify, with --verify) on a thread of its own.
class FolderJob {
public:
    FolderJob(const Options &options, const QString &folder, Console &console, const QString &tag, const QString &label,
              Finished &finished)
        : m_finished(finished), m_options(inFolder(options, folder)), m_lane(label),
          m_output(m_options, console, m_lane, tag), m_host(m_options, m_output, m_lane), m_maker(m_host, m_host),
          m_verifier(m_host)
    {
        // Bytes written, then read back: each lane counts from where its job began.
        m_lane.setCounter([this] { return m_maker.bytesWritten() + m_verifier.bytesRead(); });
    }

    void start()
    {
        m_thread = std::thread([this] {
            m_status = work();
            keepInHistory();
            ++m_finished.count;
            wakeMainThread();
        });
    }
    void stop()
    {
        m_stop.request();
        m_stopped = true;
    }
    void join() { m_thread.join(); }
    int status() const { return m_status; }
    Lane &lane() { return m_lane; }

private:
    // The run in the history, unless asked not to; a history that cannot
    // take it says why, and the run's status stays its own.
    void keepInHistory()
    {
        if (m_options.noHistory)
            return;
        const auto run = m_output.kept();
        if (!run)
            return;
        m_output.forgetKept();
        QString why;
        if (!keepRun(run->first, run->second, defaultHistoryPath(), 10000, &why))
            m_output.message(QStringLiteral("warning: %1; the run's records are as ever, the history does not have "
                                            "it (--no-history leaves it out)")
                                 .arg(shownText(why)));
    }

    int work()
    {
        m_output.run(runRecord(m_options));
        if (m_options.command == Command::Verify)
            return verify(verifyOptions());
        if (m_options.command == Command::Probe)
            return probe();
        if (m_options.command == Command::Speed)
            return speed();
        if (m_options.passes > 1 || m_options.untilError)
            return endure();
        const int made = make();
        if (!m_options.verifyAfter || made != 0 || m_stopped)
            return made;
        return std::max(made, verify(verifyOptions()));
    }

    // fill --verify --passes N (or --until-error): the drive filled and read
    // back again and again, each pass a run of its own in the records and
    // the history, until the passes are done or one loses data or fails.
    int endure()
    {
        // What the drive took before, as far as the history holds it: a
        // later session goes on counting.
        std::uint64_t before = 0;
        if (!m_options.noHistory && !historyOffByEnvironment() && m_output.runKept())
            before = writtenOn(driveKey(m_output.runKept()->drive));
        std::uint64_t written = 0;
        for (unsigned pass = 1; m_options.untilError || pass <= m_options.passes; ++pass) {
            if (pass > 1) {
                keepInHistory();
                m_output.run(runRecord(m_options));
            }
            int status = make();
            if (status == 0 && !m_stopped)
                status = verify(verifyOptions());
            const JobRecord &w = m_output.lastJob(), &r = m_output.lastRead();
            written += w.bytes;
            QString line = QStringLiteral("pass %1: %2 written at %3 MiB/s")
                               .arg(pass)
                               .arg(sizeText(w.bytes), fixed(mibPerSecond(w.bytes, w.ms), 1));
            if (status == 0 || status == 3)
                line += QStringLiteral(", read back at %1 MiB/s").arg(fixed(mibPerSecond(r.bytes, r.ms), 1));
            line += QStringLiteral(": %1; %2 written over the passes")
                        .arg(m_stopped         ? QStringLiteral("stopped")
                                 : status == 0 ? QStringLiteral("held")
                                 : status == 3 ? QStringLiteral("DATA LOST")
                                               : QStringLiteral("failed"),
                             sizeText(written));
            if (before > 0)
                line += QStringLiteral(", %1 with the earlier runs the history holds").arg(sizeText(before + written));
            m_output.message(line);
            if (status != 0 || m_stopped) {
                if (!m_stopped)
                    m_output.message(QStringLiteral("the drive %1 in pass %2")
                                         .arg(status == 3 ? QStringLiteral("lost data") : QStringLiteral("failed"))
                                         .arg(pass));
                return status;
            }
        }
        return 0;
    }

    VerifyOptions verifyOptions() const
    {
        VerifyOptions vo;
        vo.folder = m_options.folder;
        vo.kind = m_options.data;
        if (m_options.command != Command::Verify) {
            // What the job just wrote: stamped data by its run, and nothing
            // else the folder holds; zeros or RndData by the size set.
            vo.kind = m_options.data.value_or(DataKind::Stamped);
            if (vo.kind == DataKind::Stamped)
                vo.written = m_maker.lastRun();
            else if (m_options.command != Command::Fill)
                vo.size = m_options.sizes.size;
        } else if (m_options.sizeGiven) {
            vo.size = m_options.sizes.size;
        }
        vo.pieces = m_options.sizes.pieces;
        return vo;
    }

    // verify: its exit status, with what it found said on stderr.
    int verify(const VerifyOptions &vo)
    {
        if (vo.pieces < 1 || !std::isfinite(vo.pieces)) {
            m_output.message(refusalText({Refusal::SplitBelowOne}, m_options.piecesText));
            return 2;
        }
        const VerifySummary s = m_verifier.run(vo, m_stop);
        if (s.none && !s.failed) {
            m_output.message(QStringLiteral("%1 holds no junk files to verify").arg(shownText(vo.folder)));
            return 1;
        }
        if (s.badFiles)
            m_output.message(QStringLiteral("%1 of %2 files are not as written").arg(s.badFiles).arg(s.files));
        if (s.unproven && !s.failed && !s.unchecked) {
            if (s.mayBeCached)
                m_output.message(QStringLiteral("%1: not proven: %2").arg(shownText(vo.folder), mayBeCachedAdvice()));
            if (s.reservedForRoot > 0)
                m_output.message(QStringLiteral("%1: not proven: %2")
                                     .arg(shownText(vo.folder), reservedForRootLine(s.reservedForRoot)));
            return 4;
        }
        if (s.unchecked && !s.failed) {
            m_output.message(QStringLiteral("%1 holds no stamped files to verify: its junk files were written as "
                                            "zeros or a pattern (verify -d zero|random checks those), or the "
                                            "drive lost them")
                                 .arg(shownText(vo.folder)));
            return 1;
        }
        return s.failed ? 1 : s.badFiles ? 3 : 0;
    }

    // probe: 0 honest, 3 counterfeit or faulty, 4 unproven, 2 refused, 1 anything else.
    int probe()
    {
        ProbeOptions po;
        po.folder = m_options.folder;
        po.yes = m_options.yes;
        po.keepFiles = m_options.keepFiles;
        po.leave = static_cast<std::uint64_t>(std::ceil(m_options.leave));
        if (m_options.device) {
            po.device = m_options.folder;
            po.backup = m_options.backup;
            po.destructive = m_options.destructive;
            // A second stop signal waits for the blocks to go back.
            holdDeviceBlocks(!po.destructive);
        }
        Prober prober(m_host);
        const ProbeRecord rec = prober.run(po, m_stop);
        holdDeviceBlocks(false);
        if (rec.status == ProbeRecord::Status::Unproven)
            m_output.message(QStringLiteral("%1: not proven: %2").arg(shownText(po.folder), unprovenWhy(rec)));
        if (rec.restored == false)
            return 1;   // its blocks are not all back: the message says how to put them back
        switch (rec.status) {
        case ProbeRecord::Status::Honest:
            return 0;
        case ProbeRecord::Status::Counterfeit:
        case ProbeRecord::Status::Faulty:
            return 3;
        case ProbeRecord::Status::Unproven:
            return 4;
        case ProbeRecord::Status::Refused:
            return 2;
        default:
            return 1;
        }
    }

    // speed: 0 done (every mark claimed met), 3 a mark claimed and missed,
    // 2 refused, 1 anything else.
    int speed()
    {
        SpeedOptions so = m_options.speed;
        so.folder = m_options.folder;
        SpeedTester tester(m_host);
        const SpeedRecord rec = tester.run(so, m_stop);
        switch (rec.status) {
        case SpeedRecord::Status::Done:
            if (rec.marksMet())
                return 0;
            for (const MarkVerdict &v : rec.marks)
                if (!v.met())
                    m_output.message(QStringLiteral("%1 is claimed and missed").arg(v.mark.mark));
            return 3;
        case SpeedRecord::Status::Refused:
            return 2;
        default:
            return 1;
        }
    }

    // make, fill, fragment and delete: their exit status.
    int make()
    {
        if (m_options.command == Command::Delete)
            m_maker.delFiles();
        else
            m_maker.make(m_stop);
        if (m_host.refused())
            return 2;
        if (m_host.failed())
            return 1;
        if (m_output.lastJob().skippedPieces) {
            m_output.message(QStringLiteral("%1 pieces did not fit on the drive and were not written")
                                 .arg(m_output.lastJob().skippedPieces));
            return 1;
        }
        return 0;
    }

    Finished &m_finished;
    Options m_options;
    Lane m_lane;
    JobOutput m_output;
    TerminalHost m_host;
    Maker m_maker;
    Verifier m_verifier;
    std::thread m_thread;
    StopToken m_stop;   // the job's and its verify's: a stop that comes first is kept
    std::atomic<bool> m_stopped = false;
    int m_status = 0;
};

// Runs the jobs to their end while the main thread draws the status line
// and passes Ctrl-C on; returns the worst of their exit statuses.
int runJobs(const Options &options, Console &console)
{
    WakeUp wake;
    Finished finished;
    std::vector<std::unique_ptr<FolderJob>> jobs;
    jobs.reserve(static_cast<std::size_t>(options.folders.size()));
    const bool tagged = options.folders.size() > 1;
    QStringList labels;
    for (const QString &folder : options.folders)
        labels << (QFileInfo(folder).fileName().isEmpty() ? folder : QFileInfo(folder).fileName());
    const QStringList tags = distinctTags(options.folders), laneLabels = distinctTags(labels);
    for (qsizetype i = 0; i < options.folders.size(); ++i)
        jobs.push_back(std::make_unique<FolderJob>(options, options.folders[i], console, tagged ? tags[i] : QString(),
                                                   laneLabels[i], finished));
    // Records that cannot be written stop every job at the record that
    // failed: nothing more is written for a reader that has gone away.
    console.setOnBroken([&jobs] {
        for (auto &j : jobs)
            j->stop();
        wakeMainThread();
    });
    std::vector<Lane *> lanes;
    lanes.reserve(jobs.size());
    for (auto &j : jobs)
        lanes.push_back(&j->lane());
    {
        // The jobs' threads (and the threads they start) leave the stop
        // signals to the main thread, which passes them on.
        sigset_t stops, before;
        sigemptyset(&stops);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&stops, sig);
        ::pthread_sigmask(SIG_BLOCK, &stops, &before);
        for (auto &j : jobs)
            j->start();
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    bool stopping = false;
    for (;;) {
        if (finished.count == jobs.size())
            break;
        wake.wait(100);
        if (finished.count == jobs.size())
            break;
        if (!stopping && (interrupted() || console.broken())) {
            stopping = true;
            if (interrupted())
                console.message(
                    g_holdsDeviceBlocks.load()
                        ? QStringLiteral("stopping\u2026 putting the device's blocks back first")
                        : QStringLiteral("stopping\u2026 (%1 again ends at once)").arg(signalName(interruptSignal())));
            for (auto &j : jobs)
                j->stop();
        }
        if (!stopping)
            console.status(statusLine(lanes, preciseMs()));
    }
    int worst = 0;
    for (auto &j : jobs) {
        j->join();
        worst = std::max(worst, j->status());
    }
    console.setOnBroken({});
    return worst;
}

// The rows in the format asked for, on standard output. Every byte, a NUL
// in a name too: a C string would end there.
bool putRows(const std::vector<ReportRow> &rows, Format format, const QString &after = {})
{
    const QString out = format == Format::Csv ? reportCsv(rows)
        : format == Format::Json              ? reportJson(rows)
        : format == Format::OpenMetrics       ? reportMetrics(rows)
                                              : reportText(rows, outputWidth()) + after;
    const QByteArray bytes = out.toUtf8();
    return std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout)
        == static_cast<std::size_t>(bytes.size())
        && std::fflush(stdout) == 0;
}

// How a drive's newest run differs from its first, in a line.
QString comparison(const QString &drive, const ReportRow &first, const ReportRow &newest)
{
    QStringList parts;
    auto rate = [&](const char *name, const std::optional<Rates> &a, const std::optional<Rates> &b) {
        if (!a || !b)
            return;
        const double change = a->median > 0 ? (b->median / a->median - 1) * 100 : 0;
        parts << QStringLiteral("%1 %2 -> %3 MiB/s (%4%5 %)")
                     .arg(QLatin1String(name), fixed(a->median, 1), fixed(b->median, 1),
                          change >= 0 ? QStringLiteral("+") : QString(), fixed(change, 0));
    };
    rate("write", first.write, newest.write);
    rate("read", first.read, newest.read);
    if (first.held && newest.held)
        parts << QStringLiteral("held %1 -> %2").arg(sizeText(*first.held), sizeText(*newest.held));
    if (first.slowsAfterGiB || newest.slowsAfterGiB)
        parts << QStringLiteral("slows after %1 -> %2 GiB")
                     .arg(first.slowsAfterGiB ? fixed(*first.slowsAfterGiB, 1) : QStringLiteral("-"),
                          newest.slowsAfterGiB ? fixed(*newest.slowsAfterGiB, 1) : QStringLiteral("-"));
    if (first.verdict != newest.verdict)
        parts << QStringLiteral("verdict %1 -> %2")
                     .arg(first.verdict.isEmpty() ? QStringLiteral("-") : first.verdict,
                          newest.verdict.isEmpty() ? QStringLiteral("-") : newest.verdict);
    return QStringLiteral("%1, %2 against %3: %4")
        .arg(drive, newest.started, first.started,
             parts.isEmpty() ? QStringLiteral("nothing to set side by side") : parts.join(QStringLiteral(", ")));
}

// zfm history: the runs kept of the drives named (a folder names the drive
// it is on, anything else a serial number), or of every drive.
int runHistory(const Options &options)
{
    History history;
    if (!QFileInfo::exists(history.path())) {
        printError(QStringLiteral("no runs are kept yet (%1)").arg(shownText(history.path())));
        return 0;
    }
    QStringList keys;
    for (const QString &what : options.folders) {
        const QString key = QFileInfo(what).isDir() ? driveKey(driveInfo(what)) : QStringLiteral("serial:") + what;
        if (key.isEmpty()) {
            printError(QStringLiteral("the system tells nothing of the drive that %1 is on").arg(shownText(what)));
            return 1;
        }
        keys << key;
    }
    if (keys.isEmpty())
        keys << QString();   // every drive
    std::vector<ReportRow> rows;
    QString after, why;
    int status = 0;
    for (const QString &key : keys) {
        const auto runs = history.runs(key, &why);
        if (!runs) {
            printError(shownText(why));
            return 1;
        }
        if (runs->empty() && !key.isEmpty()) {
            printError(QStringLiteral("the history holds no run of %1").arg(shownText(key)));
            status = 1;
        }
        // A drive's rows, oldest first; with --compare its first and newest.
        std::map<QString, std::vector<ReportRow>> byDrive;
        for (const StoredRun &r : *runs) {
            const std::vector<ReportRow> kept = rowsOf(r);
            byDrive[r.drive].insert(byDrive[r.drive].end(), kept.begin(), kept.end());
        }
        for (auto &[drive, driveRows] : byDrive) {
            if (options.compare && driveRows.size() >= 2) {
                after += shownText(comparison(drive, driveRows.front(), driveRows.back())) + u'\n';
                driveRows = {driveRows.front(), driveRows.back()};
            }
            rows.insert(rows.end(), driveRows.begin(), driveRows.end());
        }
    }
    return putRows(rows, options.format, after) ? status : 1;
}

// zfm report: records from files (or standard input) as one row a run; it
// writes nothing but standard output.
int runReport(const Options &options)
{
    std::vector<ReportRow> rows;
    int status = 0;
    for (const QString &name : options.folders) {
        QFile file;
        const bool opened = name == u"-" ? file.open(stdin, QIODevice::ReadOnly)
                                         : (file.setFileName(name), file.open(QIODevice::ReadOnly));
        if (!opened) {
            printError(QStringLiteral("cannot read %1: %2").arg(shownText(name), file.errorString()));
            status = 1;
            continue;
        }
        QString why;
        std::size_t malformed = 0;
        if (!readReport(file, name, rows, &why, &malformed)) {
            printError(QStringLiteral("%1 %2").arg(shownText(name), why));
            status = 1;
        }
        if (malformed > 0)
            printError(QStringLiteral("%1: %2 %3 no record and %4 left out")
                           .arg(shownText(name))
                           .arg(malformed)
                           .arg(malformed == 1 ? QStringLiteral("line is") : QStringLiteral("lines are"),
                                malformed == 1 ? QStringLiteral("was") : QStringLiteral("were")));
    }
    sortReport(rows);
    if (!putRows(rows, options.format))
        return 1;
    // A loss outranks all else, then what was not proven, then a run that
    // failed (no verdict at all), then slowness: none hides one above it.
    bool lost = false, unproven = false, failed = false, slow = false;
    for (const ReportRow &r : rows) {
        lost = lost || verdictLost(r.verdict);
        unproven = unproven || r.verdict == u"unproven";
        failed = failed || r.verdict == u"failed" || r.status == u"failed";
        slow = slow || (r.write && r.write->median * kMiB < options.minRate);
    }
    if (options.failOnMismatch && lost)
        return 3;
    if (options.failOnUnproven && unproven)
        return 4;
    if ((options.failOnMismatch || options.failOnUnproven) && failed)
        return std::max(status, 1);
    if (options.failOnSlow && slow)
        return 5;
    return status;
}

}   // namespace

int run(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    Options options;
    try {
        options = parseOptions(args);
    } catch (const UsageError &e) {
        printError(e.message);
        return 2;
    }
    if (options.command == Command::Help) {
        std::fputs(usageText(options.helpFor).toUtf8().constData(), stdout);
        return 0;
    }
    if (options.command == Command::Version) {
        std::printf("zfm (%s) %s\n", ZFM_NAME, ZFM_VERSION);
        return 0;
    }
    if (options.command == Command::Report)
        return runReport(options);
    if (options.command == Command::History)
        return runHistory(options);
    if (!options.restore.isEmpty())
        return runRestore(options);
    if (!options.device && !std::all_of(options.folders.begin(), options.folders.end(), folderUsable))
        return 2;
    // A fill is bounded by the drive alone, and a probe reserves all its free
    // space: never the system's drive unasked (a device probed whole has
    // refusals of its own).
    if ((options.command == Command::Fill || options.command == Command::Probe) && !options.systemDrive
        && !options.device)
        for (const QString &folder : options.folders)
            if (const QString why =
                    fillRefusal(systemDriveFacts(folder),
                                options.command == Command::Probe ? QStringLiteral("probe") : QStringLiteral("fill"));
                !why.isEmpty()) {
                printError(why);
                return 2;
            }
    if (const std::optional<QString> twice = sameFolderTwice(options.folders)) {
        printError(QStringLiteral("%1 is given twice (another name of a folder given before it): one job to a folder")
                       .arg(shownText(*twice)));
        return 2;
    }

    Console console(stdout, !options.quiet && ::isatty(STDERR_FILENO));
    catchInterrupts();
    const int status = runJobs(options, console);
    console.finish();
    if (console.broken()) {
        // A reader that has gone (zfm ... | head) is how a pipe ends: the
        // jobs stop quietly, with the status a pipe's writer has, as other
        // tools do; any other failure to write is said.
        if (console.brokenError() == EPIPE)
            return 128 + SIGPIPE;
        printError(QStringLiteral("cannot write the records: %1").arg(systemReason(console.brokenError())));
        return 1;
    }
    if (interrupted())
        return 128 + interruptSignal();
    return status;
}

}   // namespace zfm::cli
