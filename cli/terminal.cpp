// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/terminal.h"

#include "jobs/maker.h"
#include "jobs/verify.h"
#include "storage/formats.h"
#include "storage/storageerror.h"
#include "version.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zfm::cli {

namespace {

volatile std::sig_atomic_t g_interrupts = 0;
volatile std::sig_atomic_t g_signal = 0;

extern "C" void onStopSignal(int sig)
{
    if (g_signal == 0)
        g_signal = sig;
    g_interrupts = g_interrupts + 1;
    if (g_interrupts >= 2)
        ::_exit(128 + sig);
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

int interruptSignal()
{
    return g_signal;
}

Output::Output(Format format, bool chunks, std::FILE *out, Progress &progress)
    : m_format(format), m_chunks(chunks), m_out(out), m_progress(progress)
{
}

void Output::put(const QString &line)
{
    if (m_broken)
        return;
    m_progress.clear();
    const QByteArray bytes = line.toUtf8() + '\n';
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), m_out)
            != static_cast<std::size_t>(bytes.size())
        || std::fflush(m_out) != 0)
        m_broken = errno ? errno : EIO;
}

void Output::finish()
{
    errno = 0;
    if (!m_broken && (std::fflush(m_out) != 0 || std::ferror(m_out)))
        m_broken = errno ? errno : EIO;
}

void Output::headerOnce()
{
    if (m_format == Format::Csv && !m_header) {
        put(csvHeader());
        m_header = true;
    }
}

void Output::jobStarted(const JobStart &start)
{
    m_progress.begin(start);
    headerOnce();
}

void Output::fileDone(const FileRecord &r)
{
    m_progress.fileDone(r.bytes);
    if (m_format != Format::Text) {
        putMachine(r);
        return;
    }
    const QString line = textLine(r);
    if (!line.isEmpty())
        put(line);
}

void Output::chunkDone(const ChunkRecord &r)
{
    m_progress.chunkDone(r.bytes);
    if (!m_chunks)
        return;
    if (m_format == Format::Text)
        put(textLine(r));
    else
        putMachine(r);
}

void Output::jobDone(const JobRecord &r)
{
    m_lastJob = r;
    if (r.refused)
        return;   // nothing ran: the reason is on stderr
    headerOnce();
    if (m_format == Format::Text) {
        const QString line = listLine(r);
        if (!line.isEmpty())
            put(line);
        put(textSummary(r));
    } else {
        putMachine(r);
    }
    m_progress.clear();
}

void Output::fillStep(std::uint64_t filesComplete)
{
    // The window shows the last step again as the job ends: printed once.
    if (m_format != Format::Text || m_lastStep == filesComplete)
        return;
    m_lastStep = filesComplete;
    put(fillStepLine(filesComplete));
}

TerminalHost::TerminalHost(const Options &options, Output &output, Progress &progress)
    : m_options(options), m_output(output), m_progress(progress)
{
}

Job TerminalHost::job() const
{
    switch (m_options.command) {
    case Command::Fill:
        return Job::Fill;
    case Command::Fragment:
        return Job::Fragment;
    default:
        return Job::Make;
    }
}

void TerminalHost::pieceWritten(std::uint64_t, double eachHolds)
{
    m_progress.eachHolds(static_cast<std::uint64_t>(eachHolds));
}

void TerminalHost::processEvents()
{
    if ((interrupted() || m_output.broken()) && onInterrupt) {
        onInterrupt();
        onInterrupt = nullptr;   // asked once
    }
    m_progress.tick();
}

void TerminalHost::failure(const QString &text)
{
    m_failed = true;
    m_progress.clear();
    printError(text);
}

void TerminalHost::warning(const QString &text)
{
    m_progress.clear();
    printError(text);
}

void TerminalHost::sizeOver(double needed, std::uint64_t free)
{
    refuse(QStringLiteral("Size Over: the files need %1 bytes (%2 MiB), %3 holds %4 bytes (%5 MiB) free")
               .arg(plain(needed), fixed(needed / kMiB, 2), m_options.folder, QString::number(free),
                    fixed(static_cast<double>(free) / kMiB, 2)));
}

void TerminalHost::refusal(const Refusal &r)
{
    const QString shown = r.setting() == Refusal::Size ? m_options.sizeText
        : r.setting() == Refusal::Count                ? m_options.countText
                                                       : m_options.piecesText;
    refuse(refusalText(r, shown));
}

void TerminalHost::refuse(const QString &text)
{
    m_refused = true;
    m_progress.clear();
    printError(text);
}

namespace {

// The folder must be there before anything is asked of it.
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

}   // namespace

namespace {

// verify: its exit status, with what it found said on stderr.
int runVerify(const Options &options, TerminalHost &host)
{
    Verifier verifier(host);
    host.onInterrupt = [&] { verifier.stop(); };
    VerifyOptions vo;
    vo.folder = options.folder;
    vo.kind = options.data;
    if (options.sizeGiven)
        vo.size = options.sizes.size;
    vo.pieces = options.sizes.pieces;
    if (vo.pieces < 1 || !std::isfinite(vo.pieces)) {
        printError(refusalText({Refusal::SplitBelowOne}, options.piecesText));
        return 2;
    }
    const VerifySummary s = verifier.run(vo);
    if (s.none && !s.failed) {
        printError(QStringLiteral("%1 holds no junk files to verify").arg(options.folder));
        return 1;
    }
    if (s.badFiles)
        printError(QStringLiteral("%1 of %2 files are not as written").arg(s.badFiles).arg(s.files));
    return s.failed ? 1 : s.badFiles ? 3 : 0;
}

// make, fill, fragment and delete: their exit status.
int runJob(const Options &options, TerminalHost &host, const Output &output)
{
    Maker maker(host, host);
    host.onInterrupt = [&] { maker.stop(); };
    if (options.command == Command::Delete)
        maker.delFiles();
    else
        maker.make();
    if (host.refused())
        return 2;
    if (host.failed())
        return 1;
    if (output.lastJob().skippedPieces) {
        printError(QStringLiteral("%1 pieces did not fit on the drive and were not written")
                       .arg(output.lastJob().skippedPieces));
        return 1;
    }
    return 0;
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
    if (!folderUsable(options.folder))
        return 1;

    Progress progress(!options.quiet && ::isatty(STDERR_FILENO));
    Output output(options.format, options.chunks, stdout, progress);
    TerminalHost host(options, output, progress);
    catchInterrupts();
    const int status = options.command == Command::Verify ? runVerify(options, host) : runJob(options, host, output);
    progress.clear();
    output.finish();
    if (output.broken()) {
        printError(QStringLiteral("cannot write the records: %1").arg(systemReason(output.brokenError())));
        return 1;
    }
    if (interrupted())
        return 128 + interruptSignal();
    return status;
}

}   // namespace zfm::cli
