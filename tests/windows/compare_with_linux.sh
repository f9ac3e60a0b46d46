#!/usr/bin/env bash
# kx40-sim.exe under Wine against kx40-sim on Linux: the same commands on the
# same simulated bench give the same texts, exit codes and records (the
# station's with --verify: every programmed byte read back from the units).
# What may differ is made alike first: line ends (CR LF), clock times and
# durations, record ids and times, and the order in which units running at
# once report.  Exit 77 (skipped) without a Linux kx40-sim to compare with.
#
#   compare_with_linux.sh WINE KX40-SIM.EXE LINUX-KX40-SIM DEMO.KXU WORKDIR
set -u
read -r -a wine <<<"$1"
# "cmake -E env VAR=... wine64": env instead, which becomes wine64, so that
# the interrupt reaches the program (Wine turns it into its Ctrl-C).
if [ "${#wine[@]}" -gt 3 ] && [ "${wine[1]}" = "-E" ] && [ "${wine[2]}" = "env" ]; then
  wine=(env "${wine[@]:3}")
fi
exe=$2 linux=$3 kxu=$4 work=$5
if [ -z "$linux" ] || [ ! -x "$linux" ]; then
  echo "no Linux kx40-sim to compare with (configure with -DKX40_LINUX_SIM=PATH)"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/linux" "$work/windows"
cp "$kxu" "$work/linux/demo.kxu"
cp "$kxu" "$work/windows/demo.kxu"

normalize() {
  tr -d '\r' | sed -E 's/[0-9]{2}:[0-9]{2}:[0-9]{2}/HH:MM:SS/g; s/[0-9]+\.[0-9] s\b/N.N s/g'
}

# run SIDE NAME [ENV=VALUE...] -- ARGS...: runs in the side's folder; out, err, rc.
run() {
  local side=$1 name=$2
  shift 2
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  local program=("$linux")
  [ "$side" = windows ] && program=("${wine[@]}" "$exe")
  (cd "$work/$side" && env "${envs[@]}" "${program[@]}" "$@" >"$name.out" 2>"$name.err" </dev/null)
  echo $? >"$work/$side/$name.rc"
}

# The station until each unit plugged in has its record, then Ctrl-C.
station() {
  local side=$1 units=$2
  local program=("$linux")
  [ "$side" = windows ] && program=("${wine[@]}" "$exe")
  (
    cd "$work/$side" || exit 1
    KX40_SIM_SCHEDULE='[{"at": 0, "plug": "KX4A0001"}, {"at": 0.3, "plug": "KX4A0002"}]' \
      "${program[@]}" --yes station --update demo.kxu --verify --log station.log \
      >station.out 2>station.err </dev/null &
    pid=$!
    for _ in $(seq 1 240); do
      [ -f station.log ] && [ "$(wc -l <station.log)" -ge "$units" ] && break
      sleep 0.25
    done
    kill -INT "$pid"
    wait "$pid"
    echo $? >station.rc
  )
}

failed=0
compare() {
  local name=$1 how=$2
  for stream in out err rc; do
    local l="$work/linux/$name.$stream" w="$work/windows/$name.$stream"
    if [ "$how" = sorted ]; then
      diff <(normalize <"$l" | sort) <(normalize <"$w" | sort) >"$work/$name.$stream.diff"
    else
      diff <(normalize <"$l") <(normalize <"$w") >"$work/$name.$stream.diff"
    fi
    if [ $? -ne 0 ]; then
      echo "DIFFERENT: $name ($stream), Linux < > Windows:"
      cat "$work/$name.$stream.diff"
      failed=1
    fi
  done
  echo "same: $name (exit $(cat "$work/linux/$name.rc"))"
}

for side in linux windows; do
  run $side list -- list
  run $side list-json -- list --json
  run $side show -- --yes show KX4A0001
  run $side show-asks -- show KX4A0001
  run $side show-missing -- --yes show KX4Z0009
  run $side show-bad -- --yes show KX4
  run $side update -- --yes update --all demo.kxu
  run $side update-missing -- --yes update --all missing.kxu
  run $side units KX40_SIM_UNITS=5 -- list
  station $side 2
done
for name in list list-json show show-asks show-missing show-bad update-missing units; do
  compare $name exact
done
# Units running at once report in any order.
compare update sorted
compare station sorted

# The records, less what names the moment (ids, times, durations).
records() {
  jq -S -c 'del(.id, .time, .started, .duration_s) | .steps |= map(del(.seconds))' "$1" | sort
}
if ! diff <(records "$work/linux/station.log") <(records "$work/windows/station.log"); then
  echo "DIFFERENT: the station's records, Linux < > Windows"
  failed=1
else
  echo "same: the station's records ($(wc -l <"$work/linux/station.log") units, verified)"
fi
exit $failed
