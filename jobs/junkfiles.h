// SPDX-License-Identifier: GPL-3.0-or-later
// Finding and deleting junk files by name in one folder's own listing.
#pragma once

#include "storage/fileslot.h"

#include <QString>
#include <optional>

namespace zfm {

struct DeleteResult {
    int deleted = 0;
    int failed = 0;
    QString firstError;   // the first failure, with its path and reason
};

// Delete every regular file or symbolic link directly in `folder` whose name
// starts with `prefix` and ends in ".junk". The folder text is never a pattern;
// links are removed, never followed; `keep` (the file a writer holds open) is
// left alone. A folder that does not exist holds nothing to delete.
DeleteResult deleteJunk(const QString &folder, const QString &prefix, std::optional<FileId> keep = std::nullopt);

}   // namespace zfm
