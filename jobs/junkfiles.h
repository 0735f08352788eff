// SPDX-License-Identifier: GPL-3.0-or-later
// Finding and deleting junk files by name in one held folder's own listing.
#pragma once

#include "storage/fileslot.h"
#include "storage/folder.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace zfm {

struct DeleteResult {
    int deleted = 0;
    int failed = 0;
    int foreign = 0;   // left alone: they belong to another user
    QString firstError;   // the first failure, with its path and reason
    int firstErrno = 0;   // and the system's errno behind it
    QString firstForeign;   // the first of another user's, with its owner
};

// Delete every regular file or symbolic link directly in `folder` whose name
// starts with `prefix` and ends in ".junk". The folder text is never a pattern;
// links are removed, never followed; `keep` (the file a writer holds open) and
// entries of another owner are left alone.
DeleteResult deleteJunk(const Folder &folder, const QString &prefix, std::optional<FileId> keep = std::nullopt);

// What Del Files tells about a result that was not a clean sweep, or empty.
QString deleteReport(const DeleteResult &r, const QString &folder);

// The names of the regular junk files directly in `folder` (never through a
// link), as bytes, in name order.
std::vector<QByteArray> listJunk(const Folder &folder, const QString &prefix);

// This user's own regular junk files in `folder`, which a fill deletes first:
// how many, and the space they take.
struct OwnJunk {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
OwnJunk ownJunk(const Folder &folder);
// The room a fill that deletes those first and takes every block the caller
// may write has: the free space and what this user's junk files take.
std::uint64_t clearedFillRoom(const Folder &folder);

// Whether a junk file's name is a fragmented file's (ZindrelFileflg...).
bool isFragmentName(const QByteArray &name);
// The number a junk name carries (ZindrelFile0012.junk: 12), or none when
// it is not a name this program gives.
std::optional<std::uint64_t> junkNumber(const QByteArray &name);

}   // namespace zfm
