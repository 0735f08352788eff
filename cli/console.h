// SPDX-License-Identifier: GPL-3.0-or-later
// The terminal zfm writes to: records on stdout, messages and the status
// line on stderr. Jobs in several folders write through it at once; each
// line goes out whole, the status line cleared before it.
#pragma once

#include <QString>
#include <cstdio>
#include <functional>
#include <mutex>

namespace zfm::cli {

class Console {
public:
    // `status`: whether a status line is drawn (stderr is a terminal and not --quiet).
    Console(std::FILE *out, bool status);

    // A record's line on stdout, flushed at once. Once a write has failed
    // (a full disk, a closed stdout, a reader gone away) nothing more is
    // written, and broken() tells.
    void put(const QString &line);
    // CSV's header: before the first record, once for the whole output.
    void headerOnce(const QString &header);
    // "zfm: text" on stderr.
    void message(const QString &text);
    // The status line, fitted to the terminal's width; cleared().
    void status(const QString &line);
    void clearStatus();
    // Every record is out: flushes what is left, as a write would.
    void finish();

    bool broken() const;
    int brokenError() const;
    // Called once, on the thread whose write failed first, right after it
    // failed: the jobs stop at that record rather than at the next redraw.
    void setOnBroken(std::function<void()> onBroken);

private:
    void clearLocked();

    mutable std::mutex m_mutex;
    std::FILE *m_out;
    bool m_statusOn;
    bool m_drawn = false;
    bool m_header = false;
    int m_broken = 0;   // the errno of the first write that failed
    std::function<void()> m_onBroken;
};

// The terminal's width in columns, or 80 when it cannot be told.
int terminalWidth();
// The width a table on standard output is fitted to: the terminal's, else
// $COLUMNS, else 0 (output to a file or a pipe is not cut).
int outputWidth();
// `line` cut to fit `width` columns, with "…" where it was cut.
QString fitted(const QString &line, int width);

}   // namespace zfm::cli
