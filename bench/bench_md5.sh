#!/bin/sh
# getMD5 beside md5sum on the same file (1 GiB unless a size in MiB is given):
# wall time, throughput ratio and peak memory of each.
# Usage: bench/bench_md5.sh build/bench/bench_md5 [MiB]
set -eu
bench=$1
mib=${2:-1024}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c $((mib * 1024 * 1024)) /dev/urandom > "$dir/file"
cat "$dir/file" > /dev/null  # warm the page cache for both
run() {
    /usr/bin/time -f '%e %M' -o "$dir/time" "$@" > "$dir/out"
    read -r secs kib < "$dir/time"
    echo "$secs $kib $(cut -c1-32 "$dir/out")"
}
set -- $(run "$bench" "$dir/file"); g_s=$1; g_k=$2; g_d=$3
set -- $(run md5sum "$dir/file"); m_s=$1; m_k=$2; m_d=$3
[ "$g_d" = "$m_d" ] || { echo "digests differ: $g_d $m_d"; exit 1; }
echo "file: $mib MiB, digest $g_d"
echo "getMD5: ${g_s}s, peak ${g_k} KiB"
echo "md5sum: ${m_s}s, peak ${m_k} KiB"
awk -v g="$g_s" -v m="$m_s" 'BEGIN { if (g > 0) printf "throughput getMD5/md5sum: %.2f\n", m / g }'
