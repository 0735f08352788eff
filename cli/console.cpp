// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/console.h"

#include "storage/formats.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace zfm::cli {

// Prints records to `m_out` and messages and a redrawn status line to stderr, with one mutex
// around all shared state. Whatever prints first wipes a drawn status line, which `m_drawn`
// remembers. The first failed write leaves its errno in `m_broken`; from then on `put` drops its
// lines, while messages and status still appear. A callback has to be set before that failure to
// hear of it, and `finish` belongs after the last record.
Console::Console(std::FILE *out, bool status) : m_out(out), m_statusOn(status) {}

// The caller holds `m_mutex`, which is not recursive, so this must not lock it again.
void Console::clearLocked()
{
    if (m_drawn) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_drawn = false;
    }
}

void Console::put(const QString &line)
{
    // Copied under the lock but called after it is released: a callback that asks `broken()` or
    // prints a message would otherwise deadlock.
    std::function<void()> tell;
    {
        std::lock_guard lock(m_mutex);
        if (m_broken)
            return;
        clearLocked();
        const QByteArray bytes = line.toUtf8() + '\n';
        // Clears a stale errno, so that a failure which sets none is stored as EIO and `m_broken`
        // is never left at 0.
        errno = 0;
        if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), m_out)
                == static_cast<std::size_t>(bytes.size())
            && std::fflush(m_out) == 0)
            return;
        m_broken = errno ? errno : EIO;
        tell = m_onBroken;
    }
    if (tell)
        tell();
}

void Console::setOnBroken(std::function<void()> onBroken)
{
    std::lock_guard lock(m_mutex);
    m_onBroken = std::move(onBroken);
}

void Console::headerOnce(const QString &header)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_header)
            return;
        m_header = true;
    }
    put(header);
}

void Console::message(const QString &text)
{
    std::lock_guard lock(m_mutex);
    clearLocked();
    // A name in a message is data: it never starts a line of its own or
    // talks to the terminal.
    std::fprintf(stderr, "zfm: %s\n", escapedControls(text).toUtf8().constData());
    std::fflush(stderr);
}

void Console::status(const QString &line)
{
    std::lock_guard lock(m_mutex);
    if (!m_statusOn)
        return;
    // One column stays free, so the cursor does not wrap and `\r` still returns to the same row.
    const QByteArray text = fitted(line, terminalWidth() - 1).toUtf8();
    std::fprintf(stderr, "\r\033[K%s", text.constData());
    std::fflush(stderr);
    m_drawn = true;
}

void Console::clearStatus()
{
    std::lock_guard lock(m_mutex);
    clearLocked();
}

void Console::finish()
{
    std::lock_guard lock(m_mutex);
    clearLocked();
    errno = 0;
    if (!m_broken && (std::fflush(m_out) != 0 || std::ferror(m_out)))
        m_broken = errno ? errno : EIO;
}

bool Console::broken() const
{
    std::lock_guard lock(m_mutex);
    return m_broken != 0;
}

int Console::brokenError() const
{
    std::lock_guard lock(m_mutex);
    return m_broken;
}

int terminalWidth()
{
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

int outputWidth()
{
    struct winsize ws {};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok && columns > 0 ? columns : 0;
}

QString fitted(const QString &line, int width)
{
    if (width < 1)
        return {};
    if (line.size() <= width)
        return line;
    // The ellipsis takes one place: 12 characters at width 10 become 9 and the mark.
    return line.left(width - 1) + QChar(0x2026);
}

}   // namespace zfm::cli
