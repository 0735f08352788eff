#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Ansible role, played for real: three hosts that are all this machine
# (local connection), each with its own tmpfs, one of them a counterfeit
# card (a FUSE model that keeps 16 of the 64 MiB it claims). The records
# must come back from every host, the report must name the fake, and the
# play must fail; without the fake the same play passes; the folder /
# (through a link too) is refused before anything runs.
#   check-ansible.sh ZFM FAKEFLASH SOURCE-DIR
set -euo pipefail
zfm=$1 fakeflash=$2 src=$3
command -v ansible-playbook >/dev/null || { echo "ansible-core is not installed: skipped"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "mounting the test drives needs root: skipped"; exit 77; }
[ -c /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() {
    for m in "$work"/mnt/*; do mountpoint -q "$m" && umount -l "$m"; done
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/mnt/{alpha,bravo,charlie} "$work"/textfile/{alpha,bravo,charlie}
mount -t tmpfs -o size=40M zfm-alpha "$work/mnt/alpha"
mount -t tmpfs -o size=40M zfm-bravo "$work/mnt/bravo"
"$fakeflash" "$work/mnt/charlie" --claim $((64 << 20)) --keep $((16 << 20)) --mode wrap 2>"$work/fakeflash.log" &
pids+=($!)
for _ in $(seq 100); do
    mountpoint -q "$work/mnt/charlie" && break
    sleep 0.1
done
mountpoint -q "$work/mnt/charlie" || { echo "the fake card did not mount:"; cat "$work/fakeflash.log"; exit 1; }

cat >"$work/inventory.ini" <<EOF
[drives]
alpha   zfm_folders='["$work/mnt/alpha"]'   zfm_textfile_dir=$work/textfile/alpha
bravo   zfm_folders='["$work/mnt/bravo"]'   zfm_textfile_dir=$work/textfile/bravo
charlie zfm_folders='["$work/mnt/charlie"]' zfm_textfile_dir=$work/textfile/charlie

[drives:vars]
ansible_connection=local
ansible_python_interpreter=/usr/bin/python3
EOF
export ANSIBLE_ROLES_PATH="$src/packaging/ansible/roles" ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
    ANSIBLE_LOCAL_TEMP="$work/ansible-local" ANSIBLE_REMOTE_TEMP="$work/ansible-remote" ANSIBLE_ASYNC_DIR="$work/ansible-async" HOME="$work"
play() {   # play LOG [ansible-playbook options]: the example playbook, its status
    local log=$1; shift
    set +e
    ansible-playbook -i "$work/inventory.ini" "$src/packaging/ansible/site.yml" \
        -e zfm_program="$zfm" -e zfm_report_program="$zfm" -e zfm_time_limit=300 -e zfm_poll_seconds=1 \
        -e zfm_command=fill -e zfm_delete_after=true "$@" >"$log" 2>&1
    local status=$?
    set -e
    return $status
}
fail() { echo "$1"; echo "--- ansible-playbook:"; cat "$2"; exit 1; }

# The fleet with the fake in it: the play fails, and says why.
records=$work/records
if play "$work/fleet.log" -e zfm_records_dir="$records"; then
    fail "the play passed with a counterfeit card in the fleet" "$work/fleet.log"
fi
grep -q "the report finds data lost on a drive" "$work/fleet.log" \
    || fail "the play did not fail on the report's verdict" "$work/fleet.log"
for host in alpha bravo charlie; do
    [ -s "$records/$host.json" ] || fail "no records came back from $host" "$work/fleet.log"
    grep -q "\"record\":\"run\".*\"folder\":\"$work/mnt/$host\"" "$records/$host.json" \
        || fail "$host's records do not say which folder ran" "$work/fleet.log"
    grep -q '"record":"job","job":"verify"' "$records/$host.json" \
        || fail "$host's records hold no verify" "$work/fleet.log"
done
# One row a drive; the fake is the one that lost data, holding 16 MiB.
report=$records/report.txt
[ "$(grep -c ' fill ' "$report")" = 3 ] || fail "the report does not have a row for each drive: $(cat "$report")" "$work/fleet.log"
grep -E "$work/mnt/charlie +.* mismatch +16\.0 MiB" "$report" >/dev/null \
    || fail "the report does not name the fake and what it holds: $(cat "$report")" "$work/fleet.log"
[ "$(grep -c ' mismatch ' "$report")" = 1 ] || fail "the report calls a healthy drive fake: $(cat "$report")" "$work/fleet.log"
# Each row names its host as the inventory does, though all three are this machine.
for host in alpha bravo charlie; do
    grep -qE "^$host +$work/mnt/$host " "$report" || fail "the report does not name $host: $(cat "$report")" "$work/fleet.log"
done
# The host with the fake fails; the healthy ones do not.
grep -qE "^charlie +: .* failed=1 " "$work/fleet.log" || fail "the host with the fake did not fail" "$work/fleet.log"
for host in alpha bravo; do
    grep -qE "^$host +: .* failed=0 " "$work/fleet.log" || fail "the healthy host $host failed" "$work/fleet.log"
done
grep -q "$work/mnt/charlie" "$work/fleet.log" || fail "the play's output does not show the report" "$work/fleet.log"
# Each host's collector folder holds its metrics, whole, the fake's too.
for host in alpha bravo charlie; do
    prom=$work/textfile/$host/zfm.prom
    [ "$(tail -n 1 "$prom" 2>/dev/null)" = "# EOF" ] || fail "$host has no whole metrics file" "$work/fleet.log"
    grep -q "^zfm_written_bytes{host=\"$host\"," "$prom" || fail "$host's metrics: $(cat "$prom")" "$work/fleet.log"
    [ "$(ls -A "$work/textfile/$host")" = zfm.prom ] || fail "$host's collector folder: $(ls -A "$work/textfile/$host")" "$work/fleet.log"
done
grep -q '^zfm_data_lost{host="charlie",.*} 1$' "$work/textfile/charlie/zfm.prom" \
    || fail "the fake's metrics do not say data was lost" "$work/fleet.log"
# The junk files were removed once the records were fetched.
for host in alpha bravo charlie; do
    ls "$work/mnt/$host"/ZindrelFile*.junk >/dev/null 2>&1 && fail "$host kept its junk files" "$work/fleet.log"
done

# The healthy hosts alone: the same play passes.
play "$work/honest.log" -e zfm_records_dir="$work/honest" --limit alpha,bravo \
    || fail "the play failed on two healthy drives" "$work/honest.log"
[ "$(grep -c ' ok$' "$work/honest/report.txt")" = 2 ] || fail "the report: $(cat "$work/honest/report.txt")" "$work/honest.log"

# The folder /, here through a link, is refused on the host before zfm
# starts; fill is not the default.
ln -s / "$work/rootlink"
if play "$work/root.log" -e zfm_records_dir="$work/root" -e "{\"zfm_folders\": [\"$work/rootlink\"]}" --limit alpha; then
    fail "the play ran in /" "$work/root.log"
fi
grep -q "is the root folder /" "$work/root.log" || fail "refusing / did not say why" "$work/root.log"
[ ! -e "$work/root/alpha.json" ] || fail "zfm ran in /" "$work/root.log"
grep -qx "zfm_command: make" "$src/packaging/ansible/roles/zfm/defaults/main.yml" \
    || { echo "the role's default command is not make"; exit 1; }
echo "ansible: three hosts at once, the fake named, the play failed; healthy drives pass; / refused"
