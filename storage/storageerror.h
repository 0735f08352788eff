// SPDX-License-Identifier: GPL-3.0-or-later
// A failed call of the file system or the drive query, with the path and the
// system's reason: "Cannot write /data/t/ZindrelFile0003.junk: No space left on device".
#pragma once

#include <QString>
#include <stdexcept>

namespace zfm {

// The system's words for an errno value: "No space left on device".
QString systemReason(int err);

class StorageError : public std::runtime_error {
public:
    StorageError(const QString &what, const QString &path, int err);
    // A failure the system did not report itself, with the program's own reason.
    StorageError(const QString &what, const QString &path, const QString &reason);

    QString message() const { return m_message; }
    int error() const { return m_err; }
    QString path() const { return m_path; }
    // Bytes the drive had accepted were not stored: the flush (or the close
    // that ends it) failed. Never a full drive, whatever the reason says.
    static StorageError lostWrite(const QString &path, int err);
    // A file could not be created although bytes are free (no inode left, or
    // a full folder): a failure, never the full drive Fill Disk aims at.
    static StorageError noRoomForFile(const QString &path, int err, bool noInodes);
    // A message of the program's own that needs no "what path:" in front.
    static StorageError told(const QString &message, const QString &path);

    // A write found no room left (ENOSPC, or the user's quota).
    bool diskFull() const;

private:
    enum class Kind { Plain, LostWrite, NoRoomForFile };
    QString m_message;
    QString m_path;
    int m_err;
    Kind m_kind = Kind::Plain;
};

}   // namespace zfm
