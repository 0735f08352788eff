// SPDX-License-Identifier: GPL-3.0-or-later
// How much room is left on the file system that holds a path.
#pragma once

#include <QString>
#include <cstdint>

namespace zfm {

// Bytes the calling user may still write on the file system of `path`
// (f_bavail * f_frsize). The path need not exist: its nearest existing folder
// is asked. Throws StorageError when the query fails; never answers 0 for that.
std::uint64_t getFreeSpace(const QString &path);

// The same in megabytes (2^20 bytes), rounded to two decimals, halves to even.
double getFreeMB(const QString &path);

// Whether this process may write a file system's root reserve: it runs as
// root, or holds CAP_SYS_RESOURCE, which is what ext4 asks of it.
bool mayUseRootReserve();

// Megabytes from bytes, rounded as getFreeMB does.
double bytesToMB(double bytes);

}   // namespace zfm
