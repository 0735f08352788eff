// The one open file a writer works through: opened without cutting it,
// written in full (short writes finished, EINTR retried), closed with its
// error checked. Every failure throws StorageError naming the path.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace zfm {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &) const = default;
};

class FileSlot {
public:
    // Creates the file when it is missing; an existing file keeps its bytes.
    explicit FileSlot(const QString &path);
    ~FileSlot();
    FileSlot(const FileSlot &) = delete;
    FileSlot &operator=(const FileSlot &) = delete;

    const QString &path() const { return m_path; }
    FileId id() const { return m_id; }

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
    // Push the file's data to the drive, then drop its pages from the cache.
    void flushToDrive();
    void close();

private:
    QString m_path;
    int m_fd = -1;
    off_t m_pos = 0;   // where write() puts its bytes; the slot opens at the first byte
    off_t m_openLength = 0;
    FileId m_id;
};

// Delete a file by name unless it is a folder; a missing file is fine.
void removeFileIfPresent(const QString &path);

} // namespace zfm
