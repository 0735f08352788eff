#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs one test program. Tests that need a small file system of their own mount
# a tmpfs; as a normal user that takes a user and mount namespace.
if [ "$(id -u)" != 0 ] && unshare -rm true 2>/dev/null; then
    exec unshare -rm "$@"
fi
exec "$@"
