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
    if (std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), m_out) != std::size_t(bytes.size())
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

void Output::compStep(const QString &caption)
{
    if (m_format != Format::Text || !caption.endsWith(QStringLiteral("Files complete")) || caption == m_lastStep)
        return;
    m_lastStep = caption;
    put(caption);
}

TerminalHost::TerminalHost(const Options &options, Output &output, Progress &progress)
    : m_options(options), m_output(output), m_progress(progress), m_count(options.count)
{
}

void TerminalHost::setFsizeCaption(const QString &caption)
{
    // The fragmented job shows what each file holds after a pass, in MiB.
    if (m_options.command == Command::Fragment)
        m_progress.eachHolds(std::uint64_t(toNumber(caption) * kMiB));
}

void TerminalHost::processEvents()
{
    if ((interrupted() || m_output.broken()) && onInterrupt) {
        onInterrupt();
        onInterrupt = nullptr;   // asked once
    }
    m_progress.tick();
}

void TerminalHost::message(const QString &text)
{
    m_failed = true;
    m_progress.clear();
    printError(text);
}

void TerminalHost::warn(const QString &text)
{
    m_progress.clear();
    printError(text);
}

void TerminalHost::sizeOver(double needed, std::uint64_t free)
{
    refuse(QStringLiteral("Size Over: the files need %1 bytes (%2 MiB), %3 holds %4 bytes (%5 MiB) free")
               .arg(plain(needed), fixed(needed / kMiB, 2), m_options.folder, QString::number(free),
                    fixed(double(free) / kMiB, 2)));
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
        std::fputs(usageText().toUtf8().constData(), stdout);
        return 0;
    }
    if (options.command == Command::Version) {
        std::printf("zfm (ZindrelFileMaker) %s\n", ZFM_VERSION);
        return 0;
    }
    if (!folderUsable(options.folder))
        return 1;

    Progress progress(!options.quiet && ::isatty(STDERR_FILENO));
    Output output(options.format, options.chunks, stdout, progress);
    TerminalHost host(options, output, progress);
    catchInterrupts();

    int status = 0;
    if (options.command == Command::Verify) {
        Verifier verifier(host, &output);
        host.onInterrupt = [&] { verifier.stop(); };
        VerifyOptions vo;
        vo.kind = options.data;
        if (options.sizeGiven)
            vo.size = toNumber(options.size);
        vo.pieces = toNumber(options.pieces);
        if (vo.pieces < 1 || !std::isfinite(vo.pieces)) {
            printError(Maker::splitCountRefusal(options.pieces));
            return 2;
        }
        const VerifySummary s = verifier.run(vo);
        if (s.none && !s.failed) {
            printError(QStringLiteral("%1 holds no junk files to verify").arg(options.folder));
            return 1;
        }
        if (s.badFiles)
            printError(QStringLiteral("%1 of %2 files are not as written").arg(s.badFiles).arg(s.files));
        status = s.failed ? 1 : s.badFiles ? 3 : 0;
    } else {
        Maker maker(host, &output);
        host.onInterrupt = [&] { maker.stop(); };
        if (options.command == Command::Delete)
            maker.delFiles();
        else
            maker.make();
        status = host.refused() ? 2 : host.failed() ? 1 : 0;
        if (status == 0 && output.lastJob().skippedPieces) {
            printError(QStringLiteral("%1 pieces did not fit on the drive and were not written")
                           .arg(output.lastJob().skippedPieces));
            status = 1;
        }
    }
    progress.clear();
    output.finish();
    if (output.broken()) {
        printError(QStringLiteral("cannot write the records: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(output.brokenError()))));
        return 1;
    }
    if (interrupted())
        return 128 + interruptSignal();
    return status;
}

}   // namespace zfm::cli
