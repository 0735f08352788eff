// SPDX-License-Identifier: GPL-3.0-or-later
// Makes permission checks real for a test running as root: file access from
// this thread then counts as user "nobody".
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

namespace zfm::test {

class AsNobody {
public:
    AsNobody()
    {
        if (::geteuid() == 0) {
            ::setfsuid(65534);
            m_dropped = ::setfsuid(uid_t(-1)) == 65534;
        }
    }
    ~AsNobody()
    {
        if (m_dropped)
            ::setfsuid(0);
    }
    AsNobody(const AsNobody &) = delete;
    AsNobody &operator=(const AsNobody &) = delete;

private:
    bool m_dropped = false;
};

}   // namespace zfm::test
