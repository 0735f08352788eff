// SPDX-License-Identifier: GPL-3.0-or-later
// The folder a job writes into, held open for as long as the job runs: every
// junk file is created, opened, looked at and deleted relative to it, so a
// folder renamed or replaced by a link meanwhile never sends the job elsewhere.
#pragma once

#include "storage/fileslot.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <sys/types.h>

namespace zfm {

class Folder {
public:
    // Opens the folder at `path` (absolute). Throws StorageError.
    explicit Folder(const QString &path);
    ~Folder();
    Folder(Folder &&other) noexcept;
    Folder &operator=(Folder &&other) noexcept;
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    const QString &path() const { return m_path; }
    int fd() const { return m_fd; }
    FileId id() const { return m_id; }

    // Whether `path` leads to this very folder now.
    bool stillAt(const QString &path) const;
    // Throws StorageError naming the folder when its path now leads elsewhere.
    void checkStillAt() const;

    // Bytes an unprivileged user may still write on its file system
    // (f_bavail): what the window plans from.
    std::uint64_t freeBytes() const;
    // The free space as a whole check sees it: every free block (f_bfree)
    // but those the file system keeps for its own tables (ext4's reserved
    // clusters), and how much of it the caller cannot write because the file
    // system holds it for root (0 where the caller may use the reserve).
    struct Space {
        std::uint64_t free = 0;
        std::uint64_t reservedForRoot = 0;
        std::uint64_t writable() const { return free - reservedForRoot; }
    };
    Space space() const;

    // One job per folder: an advisory lock held until this Folder is closed.
    // Throws StorageError when another job holds it.
    void lock();

    // An entry of the folder: its bytes for the system, its path for messages.
    Place place(const QByteArray &name) const;
    Place place(const QString &name) const { return place(name.toUtf8()); }

private:
    QString m_path;
    int m_fd = -1;
    FileId m_id;
};

}   // namespace zfm
