// SPDX-License-Identifier: GPL-3.0-or-later
// The one open file a writer works through: a file this program created
// itself, written in full (short writes finished, EINTR retried), closed with
// its error checked. Every failure throws StorageError naming the path.
#pragma once

#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace zfm {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &) const = default;
};

// An entry of a folder the job holds open (see storage/folder.h): the
// folder's descriptor, the entry's name as the system knows it (bytes, not
// always UTF-8), and its path as messages show it.
struct Place {
    int dir = -1;
    QByteArray name;
    QString path;
};

class FileSlot {
public:
    // Creates a new file. Whatever is at the name already (a file, a link, a
    // FIFO, a device, a folder) is left alone and the creation fails.
    static FileSlot create(const Place &place);
    // The same, but none when something stands at the name already.
    static std::optional<FileSlot> createIfFree(const Place &place);
    // Opens again a file that create() made: the name must still lead, without
    // following a link, to that same regular file. Nothing is written otherwise.
    static FileSlot reopen(const Place &place, FileId expected);
    ~FileSlot();
    FileSlot(const FileSlot &) = delete;
    FileSlot &operator=(const FileSlot &) = delete;

    const QString &path() const { return m_path; }
    FileId id() const { return m_id; }
    // For the calls the slot does not make itself (reserving a range, asking
    // where its extents lie, direct I/O); the slot still owns it.
    int fd() const { return m_fd; }

    // Write at the current position and move past it.
    void write(const std::uint8_t *data, std::size_t n);
    // Write at a given position (64-bit).
    void writeAt(const std::uint8_t *data, std::size_t n, off_t pos);
    off_t length() const;
    // The length read when the file was opened.
    off_t lengthAtOpen() const { return m_openLength; }
    // Reserve [pos, pos+n) on the drive without changing the length. Where the
    // file system cannot, the write goes ahead without it.
    void reserve(off_t pos, std::size_t n);
    // A second descriptor of this file whose writes go straight to the
    // drive, past the cache (true), or none again; false where the file
    // system refuses direct I/O, as it would refuse opening with O_DIRECT.
    bool setDirect(bool on);
    int directFd() const { return m_directFd; }
    // The open file itself opened again with `flags` (O_RDWR, O_DIRECT, ...):
    // a descriptor the caller closes, or -1 with errno set where the system
    // refuses, or where what opened is not this file.
    int openAgain(int flags) const;
    // Cuts the file to `length` bytes.
    void truncate(off_t length);
    // Push the file's data to the drive, then drop its pages from the cache.
    void flushToDrive();
    // For one stretch of the file: start writing it to the drive; wait until
    // it is there; drop its pages from the cache. Where the file system has no
    // such calls, the first two do nothing and the final flush does the work.
    // One thread may start a stretch while another waits for an earlier one.
    void startWriteback(off_t pos, std::size_t n);
    void waitWritten(off_t pos, std::size_t n);
    void dropCache(off_t pos, std::size_t n);
    void close();

    FileSlot(FileSlot &&other) noexcept;

private:
    FileSlot(const QString &path, int fd, const struct stat &st);
    void syncRange(off_t pos, std::size_t n, unsigned flags);

    QString m_path;
    int m_fd = -1;
    int m_directFd = -1;   // m_fd itself where the system cannot open the file again
    off_t m_pos = 0;   // where write() puts its bytes; the slot opens at the first byte
    off_t m_openLength = 0;
    FileId m_id;
    std::atomic<bool> m_rangeSync = true;   // the file system takes sync_file_range
};

// The bytes the system knows a path by. A name that held bytes that are not
// UTF-8 reached the program with U+FFFD in their place and no longer names
// that file: it is refused rather than turned into another file's name.
QByteArray nativePath(const QString &path);

// The replace step: delete a regular file or a link of that name (a link is
// removed, never followed). Anything else stays, and creating the file that
// follows then fails; a missing file is fine. An entry that belongs to
// another user is never deleted: that throws, naming it and its owner.
void removeFileIfPresent(const Place &place);

// What stands at a name that is not a file this program made, for a
// message: "it is a FIFO, not a file this program made". Empty when the
// entry is a regular file or cannot be seen.
QString notOursReason(const Place &place);

// Who owns a file, as a message names them: "user bob (uid 1001)".
QString ownerName(uid_t uid);
// "Cannot replace PATH: it belongs to user bob (uid 1001), not to this program's user"
QString notYoursMessage(const Place &place, uid_t owner);

}   // namespace zfm
