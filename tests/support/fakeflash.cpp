// SPDX-License-Identifier: GPL-3.0-or-later
// A model of counterfeit flash for the tests: a FUSE file system of one
// folder that claims more space than it keeps.
//
//   zfm_fakeflash MOUNTPOINT --claim BYTES --keep BYTES --mode MODE
//                 [--honest-first] [--eio-read ADDR] [--eio-write ADDR]
//                 [--no-direct] [--no-flock] [--by-offset] [--dead-after BYTES]
//                 [--read-rate BYTES] [--write-rate BYTES] [--burst BYTES]
//                 [--latency-us N] [--wear WRITES] [--eio-flush-after N]
//
// The file system's bookkeeping (names, lengths, owners) is always right;
// only the data goes through the fake. Every 4 KiB block of a file gets a
// drive address when it is first written, the lowest one free, so that the
// drive fills in write order across all files and a folder emptied and
// filled again uses the same addresses again. Past `--keep` bytes, a write
//   wrap    lands on the address modulo the kept size (over earlier data),
//   drop    is lost: the block reads back as zeros,
//   stale   is lost: the block reads back what an earlier run left there,
//   frozen  (every write, kept size or not) is lost: reads give what the
//           drive held before,
//   honest  is kept.
// With --honest-first the drive is honest until it gets SIGUSR1, so that a
// first run leaves data for a later one to find. --eio-read and --eio-write
// fail every read or write that touches that drive address with EIO;
// --no-direct refuses to open a file with O_DIRECT, --no-flock refuses
// advisory locks. With --dead-after the drive stops answering once it has
// taken that many bytes of writes (counted from SIGUSR1 with --honest-first):
// every read and write then fails with EIO, as a stick pulled out does.
// --read-rate holds reads to that many bytes a second, as a slow stick's
// (with --honest-first, from SIGUSR1 on); SIGUSR2 lifts it. --write-rate
// holds writes the same way, once a cache of --burst bytes (0 unless given)
// has taken the first writes at full speed, as a card's does. --latency-us
// adds that long to each read and write, side by side (a card's access time:
// its operations a second at a queue depth of 1). With --wear, each drive
// block takes new data that many times (each time a file's block is put on
// it), and every write to it after that fails with EIO, as worn-out flash
// does. With --eio-flush-after, every flush (fsync) after the first N fails
// with EIO, as a drive's whose cache cannot write back what it took.
//
// With --by-offset a block's drive address is its place in its file, as a
// block device's is: meant for one file, the image of a whole stick attached
// to a loop device, so that the stick loses what is written past `--keep`
// bytes of its addresses, as counterfeit sticks do, however little is
// written in all. A block first written there is not zeroed first.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t kBlock = 4096;

enum class Mode { Honest, Wrap, Drop, Stale, Frozen };

struct Node {
    std::vector<std::int64_t> blocks;   // drive block of each file block, -1: never written
    std::uint64_t size = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0644;
    timespec mtime{};
};

struct Drive {
    std::uint64_t claim = 0, keep = 0;
    Mode mode = Mode::Honest;
    bool honestFirst = false;
    std::optional<std::uint64_t> eioRead, eioWrite;
    bool noDirect = false, noFlock = false;
    bool byOffset = false;
    std::optional<std::uint64_t> deadAfter;
    std::uint64_t readRate = 0;   // bytes a second; 0: as fast as memory
    std::uint64_t writeRate = 0, burst = 0;   // the same for writes, past a cache of `burst` bytes
    std::uint64_t latencyUs = 0;   // each operation's access time
    std::uint64_t wearLimit = 0;   // writes a drive block takes; 0: no end
    std::vector<std::uint32_t> wear;   // writes each drive block has taken
    std::uint64_t writtenSinceTurn = 0;
    std::optional<std::uint64_t> flushesBeforeEio;
    std::atomic<std::uint64_t> flushes = 0;

    std::mutex mutex;
    std::map<std::string, Node> files;
    std::vector<bool> used;   // per drive block
    std::uint64_t usedCount = 0;
    std::uint64_t lowestFree = 0;
    std::uint8_t *store = nullptr;   // claim bytes, untouched pages cost nothing
};

Drive g_drive;
std::atomic<bool> g_turned = false;
std::atomic<bool> g_unpaced = false;

extern "C" void onUnpace(int)
{
    g_unpaced = true;
}

extern "C" void onTurn(int)
{
    g_turned = true;
}

Mode modeNow()
{
    return g_drive.honestFirst && !g_turned ? Mode::Honest : g_drive.mode;
}

// Whether the drive has stopped answering.
bool dead()
{
    return g_drive.deadAfter && (!g_drive.honestFirst || g_turned) && g_drive.writtenSinceTurn >= *g_drive.deadAfter;
}

std::int64_t allocate()
{
    Drive &d = g_drive;
    while (d.lowestFree < d.used.size() && d.used[d.lowestFree])
        ++d.lowestFree;
    if (d.lowestFree >= d.used.size())
        return -1;
    d.used[d.lowestFree] = true;
    ++d.usedCount;
    if (d.lowestFree < d.wear.size())
        ++d.wear[d.lowestFree];   // a block takes new data: one more of its writes
    return static_cast<std::int64_t>(d.lowestFree++);
}

void release(std::int64_t block)
{
    Drive &d = g_drive;
    if (block < 0 || !d.used[static_cast<std::size_t>(block)])
        return;
    d.used[static_cast<std::size_t>(block)] = false;
    --d.usedCount;
    d.lowestFree = std::min(d.lowestFree, static_cast<std::uint64_t>(block));
}

// Where the data of a drive block lives, or none when the drive drops it.
std::optional<std::uint64_t> writePlace(std::uint64_t block, Mode mode)
{
    const std::uint64_t at = block * kBlock;
    switch (mode) {
    case Mode::Honest:
        return at;
    case Mode::Wrap:
        return at % g_drive.keep;
    case Mode::Drop:
    case Mode::Stale:
        return at < g_drive.keep ? std::optional<std::uint64_t>(at) : std::nullopt;
    case Mode::Frozen:
        return std::nullopt;
    }
    return std::nullopt;
}

// Where a read of a drive block is answered from, or none: zeros.
std::optional<std::uint64_t> readPlace(std::uint64_t block, Mode mode)
{
    const std::uint64_t at = block * kBlock;
    if (mode == Mode::Wrap)
        return at % g_drive.keep;
    if (mode == Mode::Drop && at >= g_drive.keep)
        return std::nullopt;
    return at;
}

bool touches(const std::optional<std::uint64_t> &address, std::uint64_t block)
{
    return address && *address / kBlock == block;
}

Node *find(const char *path)
{
    if (path[0] != '/' || std::strchr(path + 1, '/'))
        return nullptr;
    auto it = g_drive.files.find(path + 1);
    return it == g_drive.files.end() ? nullptr : &it->second;
}

void stamp(timespec &t)
{
    ::clock_gettime(CLOCK_REALTIME, &t);
}

void truncateTo(Node &n, std::uint64_t size)
{
    const std::uint64_t keepBlocks = (size + kBlock - 1) / kBlock;
    for (std::uint64_t b = keepBlocks; b < n.blocks.size(); ++b)
        release(n.blocks[b]);
    if (n.blocks.size() > keepBlocks)
        n.blocks.resize(keepBlocks);
    n.size = size;
    stamp(n.mtime);
}

int opGetattr(const char *path, struct stat *st, fuse_file_info *)
{
    std::lock_guard lock(g_drive.mutex);
    *st = {};
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0777;
        st->st_nlink = 2;
        return 0;
    }
    const Node *n = find(path);
    if (!n)
        return -ENOENT;
    st->st_mode = S_IFREG | n->mode;
    st->st_nlink = 1;
    st->st_uid = n->uid;
    st->st_gid = n->gid;
    st->st_size = static_cast<off_t>(n->size);
    st->st_blksize = kBlock;
    st->st_blocks = static_cast<blkcnt_t>(
        std::count_if(n->blocks.begin(), n->blocks.end(), [](std::int64_t b) { return b >= 0; }) * (kBlock / 512));
    st->st_mtim = st->st_ctim = st->st_atim = n->mtime;
    return 0;
}

int opReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    std::lock_guard lock(g_drive.mutex);
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const auto &f : g_drive.files)
        fill(buf, f.first.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int opCreate(const char *path, mode_t mode, fuse_file_info *fi)
{
    if (g_drive.noDirect && (fi->flags & O_DIRECT))
        return -EINVAL;
    if (!S_ISREG(mode | S_IFREG) || path[0] != '/' || std::strchr(path + 1, '/'))
        return -EPERM;
    std::lock_guard lock(g_drive.mutex);
    if (find(path))
        return -EEXIST;
    Node n;
    n.mode = mode & 07777;
    const fuse_context *c = fuse_get_context();
    n.uid = c->uid;
    n.gid = c->gid;
    stamp(n.mtime);
    g_drive.files.emplace(path + 1, std::move(n));
    return 0;
}

int opOpen(const char *path, fuse_file_info *fi)
{
    if (g_drive.noDirect && (fi->flags & O_DIRECT))
        return -EINVAL;
    std::lock_guard lock(g_drive.mutex);
    Node *n = find(path);
    if (!n)
        return -ENOENT;
    if (fi->flags & O_TRUNC)
        truncateTo(*n, 0);
    return 0;
}

// Holds the reads to --read-rate: each read takes its share of the time,
// one after another.
void paceRead(std::size_t bytes)
{
    if (g_drive.readRate == 0 || g_unpaced || (g_drive.honestFirst && !g_turned))
        return;
    static std::mutex pacing;
    static std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard lock(pacing);
        const auto now = std::chrono::steady_clock::now();
        due = std::max(due, now) + std::chrono::nanoseconds(bytes * 1000000000ull / g_drive.readRate);
        until = due;
    }
    std::this_thread::sleep_until(until);
}

// Holds the writes to --write-rate once --burst bytes have gone in.
void paceWrite(std::size_t bytes)
{
    if (g_drive.writeRate == 0 || g_unpaced)
        return;
    static std::mutex pacing;
    static std::chrono::steady_clock::time_point due;
    static std::uint64_t taken = 0;
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard lock(pacing);
        taken += bytes;
        if (taken <= g_drive.burst)
            return;
        const auto now = std::chrono::steady_clock::now();
        due = std::max(due, now) + std::chrono::nanoseconds(bytes * 1000000000ull / g_drive.writeRate);
        until = due;
    }
    std::this_thread::sleep_until(until);
}

void accessTime()
{
    if (g_drive.latencyUs > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(g_drive.latencyUs));
}

int opRead(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *)
{
    accessTime();
    paceRead(size);
    std::lock_guard lock(g_drive.mutex);
    const Node *n = find(path);
    if (!n)
        return -ENOENT;
    const std::uint64_t from = static_cast<std::uint64_t>(offset);
    if (from >= n->size)
        return 0;
    const std::uint64_t end = std::min<std::uint64_t>(n->size, from + size);
    const Mode mode = modeNow();
    if (dead())
        return -EIO;
    for (std::uint64_t at = from; at < end;) {
        const std::uint64_t b = at / kBlock, within = at % kBlock;
        const std::uint64_t take = std::min(kBlock - within, end - at);
        char *out = buf + (at - from);
        // By offset, a block is its place, written or not: a drive that wraps
        // reads a far place from the near one it folds onto, as it writes it.
        std::int64_t block = b < n->blocks.size() ? n->blocks[b] : -1;
        if (g_drive.byOffset && b < g_drive.used.size())
            block = static_cast<std::int64_t>(b);
        if (block < 0) {
            std::memset(out, 0, take);
        } else {
            if (touches(g_drive.eioRead, static_cast<std::uint64_t>(block)))
                return -EIO;
            const std::optional<std::uint64_t> place = readPlace(static_cast<std::uint64_t>(block), mode);
            if (place)
                std::memcpy(out, g_drive.store + *place + within, take);
            else
                std::memset(out, 0, take);
        }
        at += take;
    }
    return static_cast<int>(end - from);
}

int opWrite(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *)
{
    accessTime();
    paceWrite(size);
    std::lock_guard lock(g_drive.mutex);
    Node *n = find(path);
    if (!n)
        return -ENOENT;
    const std::uint64_t from = static_cast<std::uint64_t>(offset), end = from + size;
    const Mode mode = modeNow();
    if (dead())
        return -EIO;
    if (!g_drive.honestFirst || g_turned)
        g_drive.writtenSinceTurn += size;
    // The space first: a write that does not fit writes nothing.
    std::vector<std::uint64_t> fresh;
    for (std::uint64_t b = from / kBlock; b * kBlock < end; ++b)
        if (b >= n->blocks.size() || n->blocks[b] < 0)
            fresh.push_back(b);
    if (fresh.size() > g_drive.used.size() - g_drive.usedCount)
        return -ENOSPC;
    if (n->blocks.size() < (end + kBlock - 1) / kBlock)
        n->blocks.resize((end + kBlock - 1) / kBlock, -1);
    for (const std::uint64_t b : fresh) {
        if (g_drive.byOffset) {
            if (b >= g_drive.used.size())
                return -ENOSPC;
            n->blocks[b] = static_cast<std::int64_t>(b);
            if (!g_drive.used[b]) {
                g_drive.used[b] = true;
                ++g_drive.usedCount;
            }
            continue;
        }
        n->blocks[b] = allocate();
        // A new block starts as zeros where the drive keeps it.
        if (const std::optional<std::uint64_t> place = writePlace(static_cast<std::uint64_t>(n->blocks[b]), mode))
            std::memset(g_drive.store + *place, 0, kBlock);
    }
    for (std::uint64_t at = from; at < end;) {
        const std::uint64_t b = at / kBlock, within = at % kBlock;
        const std::uint64_t take = std::min(kBlock - within, end - at);
        const std::uint64_t block = static_cast<std::uint64_t>(n->blocks[b]);
        if (touches(g_drive.eioWrite, block))
            return -EIO;
        if (g_drive.wearLimit > 0 && block < g_drive.wear.size() && g_drive.wear[block] > g_drive.wearLimit)
            return -EIO;
        if (const std::optional<std::uint64_t> place = writePlace(block, mode))
            std::memcpy(g_drive.store + *place + within, buf + (at - from), take);
        at += take;
    }
    n->size = std::max(n->size, end);
    stamp(n->mtime);
    return static_cast<int>(size);
}

int opTruncate(const char *path, off_t size, fuse_file_info *)
{
    std::lock_guard lock(g_drive.mutex);
    Node *n = find(path);
    if (!n)
        return -ENOENT;
    const std::uint64_t want = static_cast<std::uint64_t>(size);
    if (want > g_drive.claim)
        return -EFBIG;
    truncateTo(*n, want);
    return 0;
}

int opUnlink(const char *path)
{
    std::lock_guard lock(g_drive.mutex);
    Node *n = find(path);
    if (!n)
        return -ENOENT;
    for (const std::int64_t b : n->blocks)
        release(b);
    g_drive.files.erase(path + 1);
    return 0;
}

int opRename(const char *from, const char *to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    std::lock_guard lock(g_drive.mutex);
    Node *n = find(from);
    if (!n || to[0] != '/' || std::strchr(to + 1, '/'))
        return n ? -EPERM : -ENOENT;
    Node moved = std::move(*n);
    g_drive.files.erase(from + 1);
    if (Node *old = find(to))
        for (const std::int64_t b : old->blocks)
            release(b);
    g_drive.files[to + 1] = std::move(moved);
    return 0;
}

int opStatfs(const char *, struct statvfs *st)
{
    std::lock_guard lock(g_drive.mutex);
    *st = {};
    st->f_bsize = st->f_frsize = kBlock;
    st->f_blocks = g_drive.used.size();
    st->f_bfree = st->f_bavail = g_drive.used.size() - g_drive.usedCount;
    st->f_files = 1u << 20;
    st->f_ffree = st->f_favail = (1u << 20) - g_drive.files.size();
    st->f_namemax = 255;
    return 0;
}

int opChmod(const char *path, mode_t mode, fuse_file_info *)
{
    std::lock_guard lock(g_drive.mutex);
    if (std::strcmp(path, "/") == 0)
        return 0;
    Node *n = find(path);
    if (!n)
        return -ENOENT;
    n->mode = mode & 07777;
    return 0;
}

int opChown(const char *path, uid_t uid, gid_t gid, fuse_file_info *)
{
    std::lock_guard lock(g_drive.mutex);
    if (std::strcmp(path, "/") == 0)
        return 0;
    Node *n = find(path);
    if (!n)
        return -ENOENT;
    if (uid != static_cast<uid_t>(-1))
        n->uid = uid;
    if (gid != static_cast<gid_t>(-1))
        n->gid = gid;
    return 0;
}

int opUtimens(const char *, const timespec[2], fuse_file_info *)
{
    return 0;
}

int opFsync(const char *, int, fuse_file_info *)
{
    const std::uint64_t n = ++g_drive.flushes;
    return g_drive.flushesBeforeEio && n > *g_drive.flushesBeforeEio ? -EIO : 0;
}

int opFlock(const char *, fuse_file_info *, int)
{
    return g_drive.noFlock ? -ENOLCK : 0;
}

void *opInit(fuse_conn_info *conn, fuse_config *cfg)
{
    cfg->use_ino = 0;
    cfg->kernel_cache = 0;
    conn->max_write = 1u << 20;
    if (!g_drive.noFlock)
        conn->want &= ~FUSE_CAP_FLOCK_LOCKS;   // the kernel's own locks
    return nullptr;
}

std::optional<std::uint64_t> number(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || !end || end == text)
        return std::nullopt;
    std::uint64_t scale = 1;
    switch (*end) {
    case 'K':
        scale = 1ull << 10;
        break;
    case 'M':
        scale = 1ull << 20;
        break;
    case 'G':
        scale = 1ull << 30;
        break;
    case '\0':
        break;
    default:
        return std::nullopt;
    }
    return v * scale;
}

int usage()
{
    std::fputs("usage: zfm_fakeflash MOUNTPOINT --claim BYTES --keep BYTES --mode honest|wrap|drop|stale|frozen\n"
               "       [--honest-first] [--eio-read ADDR] [--eio-write ADDR] [--no-direct] [--no-flock]\n"
               "       [--by-offset] [--dead-after BYTES] [--read-rate BYTES] [--write-rate BYTES] [--wear WRITES]\n"
               "       [--burst BYTES] [--latency-us N] [--eio-flush-after N]\n",
               stderr);
    return 2;
}

}   // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return usage();
    const char *mountpoint = argv[1];
    Drive &d = g_drive;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::optional<std::uint64_t> { return i + 1 < argc ? number(argv[++i]) : std::nullopt; };
        if (a == "--claim") {
            d.claim = value().value_or(0);
        } else if (a == "--keep") {
            d.keep = value().value_or(0);
        } else if (a == "--mode" && i + 1 < argc) {
            const std::string m = argv[++i];
            const std::map<std::string, Mode> modes{{"honest", Mode::Honest},
                                                    {"wrap", Mode::Wrap},
                                                    {"drop", Mode::Drop},
                                                    {"stale", Mode::Stale},
                                                    {"frozen", Mode::Frozen}};
            if (!modes.count(m))
                return usage();
            d.mode = modes.at(m);
        } else if (a == "--honest-first") {
            d.honestFirst = true;
        } else if (a == "--eio-read") {
            d.eioRead = value();
        } else if (a == "--eio-write") {
            d.eioWrite = value();
        } else if (a == "--no-direct") {
            d.noDirect = true;
        } else if (a == "--no-flock") {
            d.noFlock = true;
        } else if (a == "--by-offset") {
            d.byOffset = true;
        } else if (a == "--read-rate") {
            d.readRate = value().value_or(0);
        } else if (a == "--write-rate") {
            d.writeRate = value().value_or(0);
        } else if (a == "--burst") {
            d.burst = value().value_or(0);
        } else if (a == "--latency-us") {
            d.latencyUs = value().value_or(0);
        } else if (a == "--wear") {
            d.wearLimit = value().value_or(0);
        } else if (a == "--eio-flush-after") {
            d.flushesBeforeEio = value();
            if (!d.flushesBeforeEio)
                return usage();
        } else if (a == "--dead-after") {
            d.deadAfter = value();
            if (!d.deadAfter)
                return usage();
        } else {
            return usage();
        }
    }
    if (d.claim < kBlock || d.keep < kBlock || d.keep % kBlock != 0 || d.claim % kBlock != 0)
        return usage();
    d.used.assign(d.claim / kBlock, false);
    if (d.wearLimit > 0)
        d.wear.assign(d.claim / kBlock, 0);
    void *store = ::mmap(nullptr, d.claim, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (store == MAP_FAILED) {
        std::perror("zfm_fakeflash: mmap");
        return 1;
    }
    d.store = static_cast<std::uint8_t *>(store);
    struct sigaction sa {};
    sa.sa_handler = onTurn;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = onUnpace;
    ::sigaction(SIGUSR2, &sa, nullptr);

    fuse_operations ops{};
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.create = opCreate;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.truncate = opTruncate;
    ops.unlink = opUnlink;
    ops.rename = opRename;
    ops.statfs = opStatfs;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.utimens = opUtimens;
    ops.fsync = opFsync;
    ops.flock = opFlock;
    ops.init = opInit;
    // Other users may use it where it is root's, as on a drive root mounts.
    std::string options = "fsname=fakeflash,subtype=fakeflash,default_permissions";
    if (::geteuid() == 0)
        options += ",allow_other";
    std::vector<char *> args{argv[0], const_cast<char *>(mountpoint), const_cast<char *>("-f"),
                             const_cast<char *>("-o"), options.data()};
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
