#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Measures the program's own writers and jobs against the standard tools on
# the same target, alternating the sides (A B A B ...), and prints one row
# per comparison: the median of each side and their ratio.
#   bench/run.sh [--quick] [--build DIR] [--disk DIR]
# Needs root for its tmpfs mounts (as a normal user it runs itself under
# `unshare -rm`), and Debian's fio and f3, which it installs when missing.
set -euo pipefail
self=$(realpath "$0") args=("$@")
cd "$(dirname "$self")/.."

quick=0 build=build disk=""
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=1 ;;
        --build) build=$2; shift ;;
        --disk) disk=$2; shift ;;
        *) echo "usage: bench/run.sh [--quick] [--build DIR] [--disk DIR]" >&2; exit 2 ;;
    esac
    shift
done

if [ "$(id -u)" != 0 ] && [ -z "${ZFM_BENCH_NS:-}" ]; then
    exec env ZFM_BENCH_NS=1 unshare -rm "$self" "${args[@]}"
fi
# fio runs each job in a process that leads a session of its own. Where the
# kernel shares the processors among sessions before their tasks
# (autogroup), such a job weighs as much as all the other work of the
# session it came from, while the program, one task among that work, would
# be timed on a smaller share of a busy machine. So the bench runs in a
# session of its own, where both sides weigh alike against the machine's
# other work; Ctrl-C still ends it.
if [ -z "${ZFM_BENCH_SESSION:-}" ]; then
    ZFM_BENCH_SESSION=1 setsid -w "$self" "${args[@]}" &
    bench=$!
    trap 'kill -INT -- "-$bench" 2>/dev/null || true' INT TERM
    status=0
    wait "$bench" || status=$?
    while kill -0 "$bench" 2>/dev/null; do wait "$bench" || status=$?; done
    exit "$status"
fi
for tool in fio f3write; do
    if ! command -v "$tool" >/dev/null; then
        echo "bench: installing fio and f3" >&2
        apt-get install -y -q fio f3 >/dev/null
        break
    fi
done
[ -x "$build/bench/zfm_bench" ] && [ -x "$build/zfm" ] || cmake --build "$build" --target zfm_bench zfm >/dev/null
zb=$(realpath "$build/bench/zfm_bench")
export QT_QPA_PLATFORM=offscreen
# The bench's runs stay out of the history of whoever runs it.
export ZFM_NO_HISTORY=1

pairs=5
if [ "$quick" = 1 ]; then
    big=$((128 << 20)) diskbig=$((64 << 20)) fillsize=512m passes=128 memsize=$((1 << 30)) bigpasses=8
else
    big=$((1 << 30)) diskbig=$((1 << 30)) fillsize=2g passes=512 memsize=$((4 << 30)) bigpasses=32
fi

scratch=$(mktemp -d)
[ -n "$disk" ] || disk=$(mktemp -d "$(realpath "$build")/bench-disk.XXXXXX")
mounts=()
cleanup() {
    for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done
    # And those made in a subshell, which `mounts` never saw, if Ctrl-C
    # came before their own umount: everything mounted in the scratch folder.
    awk -v s="$scratch/" 'index($2, s) == 1 { print $2 }' /proc/self/mounts | sort -r \
        | xargs -r -n1 umount -l 2>/dev/null || true
    rm -rf "$scratch" "$disk"/* 2>/dev/null || true
    [[ $disk == */bench-disk.* ]] && rmdir "$disk" 2>/dev/null || true
}
trap cleanup EXIT
tmpfs() {   # tmpfs SIZE -> a fresh mounted folder
    local d
    d=$(mktemp -d "$scratch/t.XXXXXX")
    mount -t tmpfs -o "size=$1" zfm-bench "$d"
    mounts+=("$d")
    echo "$d"
}

now() { date +%s%N; }
# seconds COMMAND... : wall seconds of one run
seconds() {
    local t0 t1
    t0=$(now)
    "$@" >/dev/null 2>&1 || { echo "bench: failed: $*" >&2; return 1; }
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rows=0
printf '%-58s %14s %14s  %s\n' "comparison (A vs B)" "A" "B" "ratio (goal)"
row() {   # row NAME A-VALUE B-VALUE UNIT RATIO GOAL
    printf '%-58s %12s %-2s %12s %-2s  %-9s ratio=%s\n' "$1" "$2" "$4" "$3" "$4" "$6" "$5"
    rows=$((rows + 1))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", (b > 0 ? a / b : 0) }'; }

# Sides of the big-file rows: 4 files of SIZE bytes into DIR, then removed.
ours_files() { "$zb" job "$1" "$2" 4 && rm -f "$1"/ZindrelFile*.junk; }
dd_files() {
    local i
    for i in 1 2 3 4; do
        dd if=/dev/zero of="$1/dd$i" bs=64M count=$(($2 >> 26)) conv=fdatasync status=none
    done
    rm -f "$1"/dd*
}
fio_files() {
    local i
    for i in 1 2 3 4; do
        fio --name=w --filename="$1/fio$i" --rw=write --bs=64M --size="$2" --end_fsync=1 \
            --ioengine=psync --zero_buffers --minimal >/dev/null
    done
    rm -f "$1"/fio*
}
alternate() {   # alternate A-FUNC B-FUNC ARGS... -> "medianA medianB"
    local a=$1 b=$2 i sa="" sb=""
    shift 2
    for i in $(seq "$pairs"); do
        sa+="$(seconds "$a" "$@")"$'\n'
        sb+="$(seconds "$b" "$@")"$'\n'
    done
    echo "$(median <<<"${sa%$'\n'}") $(median <<<"${sb%$'\n'}")"
}
mib() { echo $(($1 >> 20)); }

# 1. Pure overhead: big files to tmpfs.
t=$(tmpfs $((4 * big + (64 << 20))))
read -r a b <<<"$(alternate ours_files dd_files "$t" "$big")"
row "1a. 4 x $(mib $big) MiB to tmpfs: ours vs dd (throughput)" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 1.00)"
read -r a b <<<"$(alternate ours_files fio_files "$t" "$big")"
row "1b. 4 x $(mib $big) MiB to tmpfs: ours vs fio (throughput)" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 1.00)"
umount "$t"

# 2. The same to a folder on the machine's disk.
read -r a b <<<"$(alternate ours_files dd_files "$disk" "$diskbig")"
row "2.  4 x $(mib $diskbig) MiB to disk: ours vs dd (throughput)" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 1.00)"

# 3. Fill Disk of a tmpfs vs f3write on the same size, each on a fresh mount
# that is gone again before the next run.
fill_run() {   # fill_run ours|f3 -> seconds
    local d s
    d=$(tmpfs "$fillsize")
    if [ "$1" = ours ]; then s=$(seconds "$zb" fill "$d"); else s=$(seconds f3write "$d"); fi
    umount "$d"
    echo "$s"
}
fa="" fb=""
for i in $(seq "$pairs"); do
    fa+="$(fill_run ours)"$'\n'
    fb+="$(fill_run f3)"$'\n'
done
a=$(median <<<"${fa%$'\n'}") b=$(median <<<"${fb%$'\n'}")
row "3.  Fill Disk of a $fillsize tmpfs: ours vs f3write (time)" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 1.00)"

# 4. Fragmented files with tiny pieces vs a bare loop of the same calls; both
# flush each file to the drive once at the end.
frag_ours() { "$zb" frag "$disk" 4096 4 "$passes" && rm -f "$disk"/ZindrelFileflg*.junk; }
frag_bare() { "$zb" bareloop "$disk" 4096 4 "$passes" && rm -f "$disk"/bare*; }
saved=$pairs pairs=$((pairs * 2 + 1))   # tiny and noisy: more pairs
read -r a b <<<"$(alternate frag_ours frag_bare)"
row "4a. 4 files x $passes pieces of 4 KiB: ours vs bare loop (throughput)" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 0.90)"
# The job asks the free space before every piece, as it is meant to; the same
# loop with that query shows what the program adds beyond it.
frag_bareq() { "$zb" bareloop "$disk" 4096 4 "$passes" statvfs && rm -f "$disk"/bare*; }
read -r a b <<<"$(alternate frag_ours frag_bareq)"
row "4b. the same: ours vs bare loop with a free-space query per piece" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 0.90)"
# The random pattern, made fresh for every piece as the job does.
frag_rnd() { "$zb" frag "$disk" 4096 4 "$passes" rnd && rm -f "$disk"/ZindrelFileflg*.junk; }
read -r a b <<<"$(alternate frag_rnd frag_ours)"
row "4c. 4 files x $passes pieces of 4 KiB: RndData vs without (time)" "$a" "$b" s "$(ratio "$a" "$b")" "(<= 1.20)"
pairs=$saved
# Large pieces on the disk: the job against fio writing the same bytes to 4
# files in turn, each flushed at the end.
frag_big() { "$zb" frag "$disk" $((4 << 20)) 4 "$bigpasses" && rm -f "$disk"/ZindrelFileflg*.junk; }
frag_fio() {
    fio --name=frag --directory="$disk" --nrfiles=4 --file_service_type=roundrobin --rw=write --bs=4M \
        --size=$(((16 << 20) * bigpasses)) --end_fsync=1 --ioengine=psync --zero_buffers --minimal >/dev/null
    rm -f "$disk"/frag.*
}
read -r a b <<<"$(alternate frag_big frag_fio)"
row "4d. 4 files x $bigpasses pieces of 4 MiB to disk: ours vs fio round-robin" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 0.90)"

# 5. The random pattern vs one 64 MiB memcpy.
read -r a b <<<"$("$zb" rnd $((pairs * 4)) | awk '{ print $1 > "/dev/stderr"; print $2 }' 2>"$scratch/pat" | median | { read -r c; echo "$(median <"$scratch/pat") $c"; })"
row "5.  random pattern (64 MiB) vs 64 MiB memcpy (time)" "$a" "$b" ms "$(ratio "$a" "$b")" "(<= 1.00)"

# 5b-5e. Stamped data and verify's checks, in memory, against copying the
# same GiB; and zfm verify of stamped files on tmpfs against cat.
pair_rows() {   # pair_rows ARGS... -> "medianA medianB" of the driver's pairs
    "$zb" "$@" | awk '{ print $1 > "/dev/stderr"; print $2 }' 2>"$scratch/side" | median \
        | { read -r c; echo "$(median <"$scratch/side") $c"; }
}
read -r a b <<<"$(pair_rows stamp "$pairs")"
row "5b. stamping 1 GiB vs 1 GiB memcpy (time)" "$a" "$b" ms "$(ratio "$a" "$b")" "(<= 1.50)"
read -r a b <<<"$(pair_rows check stamped "$pairs")"
row "5c. checking 1 GiB of stamped sectors vs 1 GiB memcpy (time)" "$a" "$b" ms "$(ratio "$a" "$b")" "(<= 2.00)"
read -r a b <<<"$(pair_rows check zero "$pairs")"
row "5d. checking 1 GiB of zero data vs 1 GiB memcpy (time)" "$a" "$b" ms "$(ratio "$a" "$b")" "(<= 1.50)"
read -r a b <<<"$(pair_rows check random "$pairs")"
row "5e. checking 1 GiB of random data vs 1 GiB memcpy (time)" "$a" "$b" ms "$(ratio "$a" "$b")" "(<= 1.50)"
vsize=$((1 << 30))
[ "$quick" = 1 ] && vsize=$((256 << 20))
t=$(tmpfs $((4 * vsize + (64 << 20))))
"$build/zfm" make -q -s "$vsize" -n 4 -d stamped "$t" >/dev/null
zfm_verify_mem() { "$build/zfm" verify -q "$t"; }
cat_files() { cat "$t"/ZindrelFile*.junk >/dev/null; }
read -r a b <<<"$(alternate zfm_verify_mem cat_files)"
row "5f. zfm verify 4 x $(mib $vsize) MiB stamped on tmpfs vs cat (throughput)" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 0.90)"
umount "$t"

# 6. Peak memory of a big job above the idle window's.
mem=""
for i in $(seq "$pairs"); do
    d=$(tmpfs $((memsize + (64 << 20))))
    mem+="$("$zb" memory "$d" "$memsize" 2>/dev/null | awk '{ print $1 }')"$'\n'
    umount "$d"
done
a=$(median <<<"${mem%$'\n'}")
row "6.  peak memory, $(mib $memsize) MiB job with RndData, above idle window" "$a" 70 MiB "$(ratio "$a" 70)" "(<= 1.00)"

# 7. Main window construction to its first frame (offscreen).
st_a="" st_b="" st_c=""
for i in $(seq $((pairs * 2))); do
    st_a+="$("$zb" startup form1 2>/dev/null)"$'\n'
    st_b+="$("$zb" startup same 2>/dev/null)"$'\n'
    st_c+="$("$zb" startup empty 2>/dev/null)"$'\n'
done
a=$(median <<<"${st_a%$'\n'}") b=$(median <<<"${st_b%$'\n'}") c=$(median <<<"${st_c%$'\n'}")
row "7a. first frame: main window vs QMainWindow, same controls" "$a" "$b" ms "$(ratio "$a" "$b")" "(<= 1.30)"
row "7b. first frame: main window vs empty QMainWindow" "$a" "$c" ms "$(ratio "$a" "$c")" "(none)"

# 8. The main window keeps pace with its jobs: numbered files of 1 KiB on
# tmpfs, the job's own milliseconds in the window (offscreen) and headless.
t=$(tmpfs 256m)
timed() { "$zb" timed "$1" "$t" 1024 "$2" 2>/dev/null; rm -f "$t"/ZindrelFile*.junk; }
w20="" h20="" w2=""
for i in $(seq "$pairs"); do
    w20+="$(timed window 20000)"$'\n'
    h20+="$(timed headless 20000)"$'\n'
    w2+="$(timed window 2000)"$'\n'
done
a=$(median <<<"${w20%$'\n'}") b=$(median <<<"${h20%$'\n'}") c=$(median <<<"${w2%$'\n'}")
row "8a. 20,000 x 1 KiB to tmpfs: main window vs headless job" "$a" "$b" ms "$(ratio "$a" "$b")" "(<= 1.50)"
pa=$(awk -v a="$a" 'BEGIN { printf "%.4f", a / 20000 }') pb=$(awk -v c="$c" 'BEGIN { printf "%.4f", c / 2000 }')
row "8b. main window, time per file: at 20,000 files vs at 2,000" "$pa" "$pb" ms "$(ratio "$pa" "$pb")" "(<= 1.10)"
umount "$t"

# 9. zfm: the same jobs from the terminal, against the drive's own limit,
# writing zeros as the tools it is measured against do.
zfm_bin=$(realpath "$build/zfm")
# zfm_data_files DATA DIR SIZE: 4 files of that data, then removed.
zfm_data_files() { "$zfm_bin" make -q -d "$1" -s "$3" -n 4 "$2" && rm -f "$2"/ZindrelFile*.junk; }
zfm_files() { zfm_data_files zero "$@"; }
dd_direct() {
    local i
    for i in 1 2 3 4; do
        dd if=/dev/zero of="$1/dd$i" bs=64M count=$(($2 >> 26)) oflag=direct status=none
    done
    rm -f "$1"/dd*
}
read -r a b <<<"$(alternate zfm_files dd_direct "$disk" "$diskbig")"
row "9a. zfm make 4 x $(mib $diskbig) MiB to disk vs dd oflag=direct (throughput)" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 0.95)"
read -r a b <<<"$(alternate zfm_files dd_files "$disk" "$diskbig")"
row "9b. zfm make 4 x $(mib $diskbig) MiB to disk vs dd conv=fdatasync" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 1.00)"
# verify reads stamped data, what it is for, and judges every sector of it.
"$zfm_bin" make -q -d stamped -s "$diskbig" -n 4 "$disk" >/dev/null
zfm_verify() { "$zfm_bin" verify -q "$disk"; }
dd_read() {
    local f
    for f in "$disk"/ZindrelFile*.junk; do dd if="$f" of=/dev/null bs=64M iflag=direct status=none; done
}
read -r a b <<<"$(alternate zfm_verify dd_read)"
row "9c. zfm verify of those files vs dd iflag=direct (throughput)" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 0.95)"
rm -f "$disk"/ZindrelFile*.junk
t=$(tmpfs $((4 * big + (64 << 20))))
read -r a b <<<"$(alternate zfm_files ours_files "$t" "$big")"
row "9d. zfm make 4 x $(mib $big) MiB to tmpfs vs the headless job" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 0.98)"
umount "$t"
# The default data, stamped sectors, against zeros on the same disk.
zfm_stamped_files() { zfm_data_files stamped "$@"; }
read -r a b <<<"$(alternate zfm_stamped_files zfm_files "$disk" "$diskbig")"
row "9e. zfm make 4 x $(mib $diskbig) MiB to disk: stamped vs zero (time)" "$a" "$b" s "$(ratio "$a" "$b")" "(<= 1.05)"
# Zeros come from pages never touched; one random pattern, made once, is
# memory the disk reads like any other: what any data held in memory costs.
zfm_random_files() { zfm_data_files random "$@"; }
read -r a b <<<"$(alternate zfm_random_files zfm_files "$disk" "$diskbig")"
row "9f. the same: one random pattern vs zero (time)" "$a" "$b" s "$(ratio "$a" "$b")" "(none)"

# 10. Several drives at once: 4 x 512 MiB into each of 4 tmpfs folders, in one
# zfm run against four runs one after another.
each=$((512 << 20))
[ "$quick" = 1 ] && each=$((128 << 20))
folders=()
for i in 1 2 3 4; do folders+=("$(tmpfs $((4 * each + (64 << 20))))"); done
# The makes alone are timed; the files go again outside the clock.
zfm_parallel() { "$zfm_bin" make -q -d zero -s "$each" -n 4 "${folders[@]}"; }
zfm_serial() {
    local f
    for f in "${folders[@]}"; do "$zfm_bin" make -q -d zero -s "$each" -n 4 "$f" || return 1; done
}
sa="" sb=""
for i in $(seq "$pairs"); do
    sa+="$(seconds zfm_parallel)"$'\n'
    "$zfm_bin" delete -q "${folders[@]}" >/dev/null
    sb+="$(seconds zfm_serial)"$'\n'
    "$zfm_bin" delete -q "${folders[@]}" >/dev/null
done
a=$(median <<<"${sa%$'\n'}") b=$(median <<<"${sb%$'\n'}")
row "10. zfm make 4 x $(mib $each) MiB into 4 tmpfs folders: one run vs four" "$a" "$b" s "$(ratio "$b" "$a")" "(>= 2.50)"
for f in "${folders[@]}"; do umount "$f"; done

# 11. The quick probe of a drive against filling and reading it all back:
# an honest stand-in, ext4 on a loop device over a file in memory (4 GiB;
# 1 GiB with --quick), each run on its own file system, made afresh.
standin=$((4 << 30))
[ "$quick" = 1 ] && standin=$((1 << 30))
mem=$(tmpfs $((standin + (64 << 20))))
stick=$(mktemp -d "$scratch/s.XXXXXX")
fresh_stick() {
    umount "$stick" 2>/dev/null || true
    [ -n "${loopdev:-}" ] && losetup -d "$loopdev"
    rm -f "$mem/stick.img"
    truncate -s "$standin" "$mem/stick.img"
    loopdev=$(losetup -f --show "$mem/stick.img")
    mkfs.ext4 -q -F -m 0 -E nodiscard "$loopdev"
    mount "$loopdev" "$stick"
}
# The file system is made before each side's timer starts.
alternate_fresh() {   # like alternate, with a fresh stick before each run
    local i sa="" sb=""
    for i in $(seq "$pairs"); do
        fresh_stick
        sa+="$(seconds "$zfm_bin" probe -q "$stick")"$'\n'
        fresh_stick
        sb+="$(seconds "$zfm_bin" fill -q --verify "$stick")"$'\n'
    done
    echo "$(median <<<"${sa%$'\n'}") $(median <<<"${sb%$'\n'}")"
}
read -r a b <<<"$(alternate_fresh)"
row "11. zfm probe of a $(mib $standin) MiB ext4 stand-in vs zfm fill --verify (time)" "$a" "$b" s "$(ratio "$a" "$b")" "(<= 0.05)"
umount "$stick"
losetup -j "$mem/stick.img" | cut -d: -f1 | xargs -r -n1 losetup -d
umount "$mem"

# wall_cpu COMMAND... : "wall cpu" seconds of one run
wall_cpu() {
    local out
    out=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1 ) || { echo "bench: failed: $*" >&2; return 1; }
    awk '{ printf "%.4f %.4f\n", $1, $2 + $3 }' <<<"$out"
}
alternate_wall_cpu() {   # alternate_wall_cpu A-FUNC B-FUNC -> "wallA wallB cpuA cpuB" (medians)
    local i wa="" wb="" ca="" cb="" w c
    for i in $(seq "$pairs"); do
        read -r w c <<<"$(wall_cpu "$1")"; wa+="$w"$'\n'; ca+="$c"$'\n'
        read -r w c <<<"$(wall_cpu "$2")"; wb+="$w"$'\n'; cb+="$c"$'\n'
    done
    echo "$(median <<<"${wa%$'\n'}") $(median <<<"${wb%$'\n'}") $(median <<<"${ca%$'\n'}") $(median <<<"${cb%$'\n'}")"
}
# 16. The speed test against fio with the same parameters (io_uring, direct
# I/O, the same block size and queue depth, the same time), read and write:
# the operations a second each side measured, and the CPU time (user +
# system) of the read and the write test together: each side's whole
# processes, which also write their test files (medians). On the fast
# stand-in (16a-16d, inside row 12's set-up) and on tmpfs (16e-16h).
speed_secs=2
[ "$quick" = 1 ] && speed_secs=1
# speed_rows FOLDER TAGS WHERE: the four profile tests in FOLDER, with a
# test file of $speed_file bytes, as rows 16 and TAGS' letters.
speed_rows() {
    local dir=$1 tags=$2 where=$3 k=0 test tag group rd wr bs qd name zr zw zc fr fw fc a b c d i
    # One side's run, its JSON kept; wall_cpu times it.
    zfm_speed_run() {
        "$zfm_bin" speed -q --format json --tests "$1" --time "$speed_secs" --size "$speed_file" "$dir" \
            >"$scratch/speed.json"
    }
    fio_speed_run() {
        fio --name=s --directory="$dir" --rw="$1" --bs="$2" --iodepth="$3" --ioengine=io_uring --direct=1 \
            --runtime="$speed_secs" --time_based --size="$speed_file" --output-format=json >"$scratch/fio.json"
    }
    zfm_speed() {   # zfm_speed GROUP -> "READ-IOPS WRITE-IOPS CPU-SECONDS"
        local cpu
        read -r _ cpu <<<"$(wall_cpu zfm_speed_run "$1")" || return 1
        python3 -c 'import json, sys
r = {}
for line in open(sys.argv[1]):
    o = json.loads(line)
    if o.get("record") == "speed-test":
        r[o["kind"]] = o["iops"]
print(r.get("read", 0), r.get("write", 0), sys.argv[2])' "$scratch/speed.json" "$cpu"
    }
    fio_speed() {   # fio_speed RW BS QD -> "IOPS CPU-SECONDS"
        local cpu
        read -r _ cpu <<<"$(wall_cpu fio_speed_run "$1" "$2" "$3")" || return 1
        python3 -c 'import json, sys; j = json.load(open(sys.argv[1]))["jobs"][0]
print(max(j["read"]["iops"], j["write"]["iops"]), sys.argv[2])' "$scratch/fio.json" "$cpu"
        rm -f "$dir"/s.*
    }
    for test in "seq-q8 read write 1M 8 SEQ1M-Q8T1" "seq-q1 read write 1M 1 SEQ1M-Q1T1" \
        "rnd-q32 randread randwrite 4k 32 RND4K-Q32T1" "rnd-q1 randread randwrite 4k 1 RND4K-Q1T1"; do
        read -r group rd wr bs qd name <<<"$test"
        tag=${tags:k:1} k=$((k + 1))
        zr="" zw="" zc="" fr="" fw="" fc=""
        for i in $(seq "$pairs"); do
            read -r a b c <<<"$(zfm_speed "$group")"
            zr+="$a"$'\n' zw+="$b"$'\n' zc+="$c"$'\n'
            read -r a c <<<"$(fio_speed "$rd" "$bs" "$qd")"
            read -r b d <<<"$(fio_speed "$wr" "$bs" "$qd")"
            fr+="$a"$'\n' fw+="$b"$'\n' fc+="$(awk -v c="$c" -v d="$d" 'BEGIN { printf "%.4f", c + d }')"$'\n'
        done
        zr=$(median <<<"${zr%$'\n'}") zw=$(median <<<"${zw%$'\n'}") zc=$(median <<<"${zc%$'\n'}")
        fr=$(median <<<"${fr%$'\n'}") fw=$(median <<<"${fw%$'\n'}") fc=$(median <<<"${fc%$'\n'}")
        row "16$tag. zfm speed ${name/-/ } vs fio$where: reads a second" "$zr" "$fr" /s "$(ratio "$zr" "$fr")" "(>= 0.95)"
        row "16$tag. the same, writes a second" "$zw" "$fw" /s "$(ratio "$zw" "$fw")" "(>= 0.95)"
        row "16$tag. the same, CPU time of both (user + system)" "$zc" "$fc" s "$(ratio "$zc" "$fc")" "(<= 1.00)"
    done
}

# 12. A fast drive: ext4 on a loop device that reads and writes a file in
# memory directly (4.5 GiB; 1.5 GiB with --quick), a stand-in for a drive
# faster than one core copying into the page cache. Ours write past the
# cache; fio as its users time such drives (io_uring, 32 in flight, direct).
# Wall time and CPU time (user + system) of each side.
fast_size=$((4608 << 20)) fast_file=$((1 << 30))
[ "$quick" = 1 ] && fast_size=$((1536 << 20)) fast_file=$((256 << 20))
fmem=$(tmpfs $((fast_size + (64 << 20))))
truncate -s "$fast_size" "$fmem/fast.img"
if fastdev=$(losetup --direct-io=on -f --show "$fmem/fast.img" 2>/dev/null) \
    && [ "$(cat "/sys/block/$(basename "$fastdev")/loop/dio" 2>/dev/null)" = 1 ]; then
    fast=$(mktemp -d "$scratch/f.XXXXXX")
    mkfs.ext4 -q -F -E nodiscard "$fastdev"
    mount "$fastdev" "$fast"
    mounts+=("$fast")
    # Touch the memory behind the device once, outside the timings.
    "$zfm_bin" make -q -d zero -s "$fast_file" -n 4 "$fast" >/dev/null && "$zfm_bin" delete -q "$fast" >/dev/null
    fio_write() {
        fio --name=w --directory="$fast" --rw=write --bs=1M --ioengine=io_uring --iodepth=32 --direct=1 \
            --end_fsync=1 --nrfiles=4 --filesize="$fast_file" --size=$((4 * fast_file)) \
            --file_service_type=sequential && rm -f "$fast"/w.*
    }
    # zfm_fast_data DATA: 4 files of that data on the fast drive, then deleted.
    zfm_fast_data() { "$zfm_bin" make -q -d "$1" -s "$fast_file" -n 4 "$fast" && "$zfm_bin" delete -q "$fast"; }
    zfm_fast() { zfm_fast_data zero; }
    job_fast() { "$zb" job "$fast" "$fast_file" 4 && rm -f "$fast"/ZindrelFile*.junk; }
    read -r wa wb ca cb <<<"$(alternate_wall_cpu zfm_fast fio_write)"
    row "12a. zfm make 4 x $(mib $fast_file) MiB to a fast drive vs fio direct (wall)" "$wa" "$wb" s "$(ratio "$wb" "$wa")" "(>= 1.00)"
    row "12b. the same, CPU time (user + system)" "$ca" "$cb" s "$(ratio "$ca" "$cb")" "(<= 1.00)"
    # The default data, stamped sectors, against zeros on the same drive.
    zfm_fast_stamped() { zfm_fast_data stamped; }
    read -r wa wb _ _ <<<"$(alternate_wall_cpu zfm_fast_stamped zfm_fast)"
    row "12h. zfm make 4 x $(mib $fast_file) MiB to a fast drive: stamped vs zero (wall)" "$wa" "$wb" s "$(ratio "$wa" "$wb")" "(<= 1.15)"
    # What this drive charges for bytes held in memory at all: zeros come
    # from pages never touched, which the drive reads from the processor's
    # cache; one random pattern, made once, is memory it reads like any
    # other. And stamped data against fio's writes of its own random buffers.
    zfm_fast_random() { zfm_fast_data random; }
    read -r wa wb _ _ <<<"$(alternate_wall_cpu zfm_fast_random zfm_fast)"
    row "12j. the same: one random pattern vs zero (wall)" "$wa" "$wb" s "$(ratio "$wa" "$wb")" "(none)"
    read -r wa wb _ _ <<<"$(alternate_wall_cpu zfm_fast_stamped fio_write)"
    row "12k. zfm make 4 x $(mib $fast_file) MiB stamped vs fio direct (wall)" "$wa" "$wb" s "$(ratio "$wb" "$wa")" "(>= 1.00)"
    read -r wa wb ca cb <<<"$(alternate_wall_cpu job_fast fio_write)"
    row "12c. the window's job, 4 x $(mib $fast_file) MiB, vs fio direct (wall)" "$wa" "$wb" s "$(ratio "$wb" "$wa")" "(>= 1.00)"
    row "12d. the same, CPU time (user + system)" "$ca" "$cb" s "$(ratio "$ca" "$cb")" "(<= 1.00)"
    # Reads: zfm verify of stamped files against fio reading the same files.
    "$zfm_bin" make -q -s "$fast_file" -n 4 "$fast" >/dev/null
    fast_files=$(ls "$fast"/ZindrelFile*.junk | tr '\n' ':' | sed 's/:$//')
    verify_fast() { "$zfm_bin" verify -q "$fast"; }
    fio_read() {
        fio --name=r --filename="$fast_files" --rw=read --bs=1M --ioengine=io_uring --iodepth=32 --direct=1 \
            --file_service_type=sequential --readonly
    }
    read -r wa wb ca cb <<<"$(alternate_wall_cpu verify_fast fio_read)"
    row "12e. zfm verify of those files vs fio direct reads (wall)" "$wa" "$wb" s "$(ratio "$wb" "$wa")" "(>= 1.00)"
    row "12i. the same, CPU time (user + system)" "$ca" "$cb" s "$(ratio "$ca" "$cb")" "(<= 2.00)"
    # How many reads and writes in flight: verify's reads and the window's
    # job with 1, 2, 4 and 8 at once, against 4 (the program's choice; the
    # writer starts with one and adds as many as the drive's rate asks for,
    # up to the number given).
    for n in 1 2 8; do
        r_n() { "$zb" verifyread "$fast" "$n"; }
        r_4() { "$zb" verifyread "$fast" 4; }
        read -r a b <<<"$(alternate r_n r_4)"
        row "12g. verify reads in flight: $n vs 4 (wall)" "$a" "$b" s "$(ratio "$a" "$b")" "(none)"
    done
    "$zfm_bin" delete -q "$fast" >/dev/null
    for n in 1 2 8; do
        w_n() { "$zb" job "$fast" "$fast_file" 4 "$n" && rm -f "$fast"/ZindrelFile*.junk; }
        w_4() { "$zb" job "$fast" "$fast_file" 4 4 && rm -f "$fast"/ZindrelFile*.junk; }
        read -r a b _ _ <<<"$(alternate_wall_cpu w_n w_4)"
        row "12f. writes in flight: up to $n vs up to 4 (wall)" "$a" "$b" s "$(ratio "$a" "$b")" "(none)"
    done
    "$zfm_bin" delete -q "$fast" >/dev/null
    speed_file=$fast_file speed_rows "$fast" abcd ""
    umount "$fast"
    losetup -d "$fastdev"
else
    [ -n "${fastdev:-}" ] && losetup -d "$fastdev"
    echo "12.  skipped: no loop device with direct I/O here (losetup --direct-io=on)"
fi
umount "$fmem"
# Row 16 again on tmpfs, whose direct I/O is a copy in memory.
t=$(tmpfs $((2 * fast_file + (64 << 20))))
if dd if=/dev/zero of="$t/direct" bs=4096 count=1 oflag=direct status=none 2>/dev/null; then
    rm -f "$t/direct"
    speed_file=$fast_file speed_rows "$t" efgh " on tmpfs"
else
    echo "16e-16h skipped: tmpfs takes no direct I/O here (it does from Linux 6.6)"
fi
umount "$t"

# 13. Check drive (the window's, headless) against zfm fill -d stamped on the
# same tmpfs: the seconds each one's writing took, as its fill record says.
t=$(tmpfs $((2 * big + (64 << 20))))
check_write() { "$zb" drivecheck "$t"; }
zfm_write() {
    "$zfm_bin" fill -d stamped --format json "$t" \
        | awk -F'"ms":' '/"record":"job"/ { split($2, v, ","); printf "%.4f\n", v[1] / 1000 }'
    "$zfm_bin" delete -q "$t" >/dev/null
}
sa="" sb=""
for i in $(seq "$pairs"); do
    sa+="$(check_write)"$'\n'
    sb+="$(zfm_write)"$'\n'
done
a=$(median <<<"${sa%$'\n'}") b=$(median <<<"${sb%$'\n'}")
row "13. Check drive's writing vs zfm fill -d stamped, $(mib $((2 * big))) MiB tmpfs (time)" "$a" "$b" s "$(ratio "$a" "$b")" "(<= 1.05)"
umount "$t"

# 14. Small files: 20,000 x 4 KiB on tmpfs, zfm make against a bare C loop
# that creates each (O_EXCL | O_NOFOLLOW), writes, flushes and closes it.
t=$(tmpfs 200m)
small_zfm() { "$zfm_bin" make -q -d zero -s 4K -n 20000 "$t"; }
small_bare() { "$zb" smallfiles "$t" 4096 20000; }
sa="" sb=""
for i in $(seq "$pairs"); do
    sa+="$(seconds small_zfm)"$'\n'
    "$zfm_bin" delete -q "$t" >/dev/null
    sb+="$(seconds small_bare)"$'\n'
    rm -f "$t"/small*
done
a=$(median <<<"${sa%$'\n'}") b=$(median <<<"${sb%$'\n'}")
row "14. 20,000 x 4 KiB to tmpfs: zfm make vs a bare C loop (time)" "$a" "$b" s "$(ratio "$a" "$b")" "(<= 1.50)"
umount "$t"

# 15. Ctrl-C on a slow drive: ext4 on a loop device over a file in memory,
# its writes held to 16 MiB/s by the kernel's block throttle; the seconds
# from SIGINT to the end of zfm make, against fio writing 1 MiB at a time
# with direct I/O (psync), each stopped 2 s into a 256 MiB file.
smem=$(tmpfs $((352 << 20)))
truncate -s $((320 << 20)) "$smem/slow.img"
slowdev=$(losetup -f --show "$smem/slow.img")
slow=$(mktemp -d "$scratch/l.XXXXXX")
mkfs.ext4 -q -F -E nodiscard "$slowdev"
mount "$slowdev" "$slow"
mounts+=("$slow")
throttle=""
devno=$(lsblk -dno MAJ:MIN "$slowdev" | tr -d ' ')
if [ -d /sys/fs/cgroup/blkio ] && mkdir -p /sys/fs/cgroup/blkio/zfm-bench 2>/dev/null \
    && echo "$devno $((16 << 20))" >/sys/fs/cgroup/blkio/zfm-bench/blkio.throttle.write_bps_device 2>/dev/null; then
    throttle=/sys/fs/cgroup/blkio/zfm-bench
elif [ -f /sys/fs/cgroup/cgroup.subtree_control ] && mkdir -p /sys/fs/cgroup/zfm-bench 2>/dev/null \
    && echo "$devno wbps=$((16 << 20))" >/sys/fs/cgroup/zfm-bench/io.max 2>/dev/null; then
    throttle=/sys/fs/cgroup/zfm-bench
fi
if [ -n "$throttle" ]; then
    stop_seconds() {   # stop_seconds COMMAND... : from SIGINT 2 s in to its end, the throttle on it
        local pid t0 t1
        sh -c 'echo $$ > "$1/cgroup.procs"; shift; exec "$@"' sh "$throttle" "$@" >/dev/null 2>&1 &
        pid=$!
        sleep 2
        t0=$(now)
        kill -INT "$pid"
        wait "$pid" || true
        t1=$(now)
        rm -f "$slow"/ZindrelFile*.junk "$slow"/fio*
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
    }
    sa="" sb=""
    for i in $(seq "$pairs"); do
        sa+="$(stop_seconds "$zfm_bin" make -q -d zero -s 256M -n 1 "$slow")"$'\n'
        sb+="$(stop_seconds fio --name=w --filename="$slow/fio1" --rw=write --bs=1M --size=256M --direct=1 \
            --ioengine=psync --zero_buffers --minimal)"$'\n'
    done
    a=$(median <<<"${sa%$'\n'}") b=$(median <<<"${sb%$'\n'}")
    row "15. Ctrl-C on a 16 MiB/s drive: zfm make vs fio psync 1M (seconds to stop)" "$a" "$b" s "$(ratio "$a" "$b")" "(A <= 0.25 s)"
    rmdir "$throttle" 2>/dev/null || true
else
    echo "15.  skipped: no block throttle here (cgroup blkio or io.max)"
fi
umount "$slow"
losetup -d "$slowdev"
umount "$smem"

echo "bench: $rows rows"
