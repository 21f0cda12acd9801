#!/usr/bin/env bash
# Start-up time of `pwg --version`: the whole start-up path (kernel, settings,
# addon loading, feature manager) plus the version report.
#
#   bench/startup.sh [path/to/pwg] [runs]
#
# Uses hyperfine when it is installed, a plain timed loop otherwise, and
# prints the mean in milliseconds on the last line.
set -euo pipefail

binary="${1:-${PWG_BINARY:-build/RelWithDebInfo/bin/pwg}}"
runs="${2:-100}"
if [ ! -x "$binary" ]; then
  echo "startup.sh: no pwg binary at $binary (pass its path or set PWG_BINARY)" >&2
  exit 1
fi

# A clean environment, as a user's first run would have it.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
run_env=(env -i "PATH=$PATH" "HOME=$home" "LANG=C.UTF-8")

if command -v hyperfine >/dev/null 2>&1; then
  json="$home/result.json"
  hyperfine --warmup 10 --runs "$runs" --shell=none --export-json "$json" \
    "${run_env[*]} $binary --version" >&2
  mean_ms="$(/usr/bin/python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["mean"] * 1000))' "$json")"
else
  for _ in $(seq 10); do "${run_env[@]}" "$binary" --version >/dev/null; done
  start="$(date +%s%N)"
  for _ in $(seq "$runs"); do "${run_env[@]}" "$binary" --version >/dev/null; done
  end="$(date +%s%N)"
  mean_ms="$(awk -v t="$((end - start))" -v n="$runs" 'BEGIN { printf "%.2f", t / n / 1e6 }')"
fi
echo "pwg --version mean: ${mean_ms} ms over ${runs} runs"
