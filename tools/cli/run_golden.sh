#!/usr/bin/env bash
# Runs borvanek-cli over every case folder in testdata/: "args" holds one argument per line,
# "stdout" and "stderr" the exact expected bytes (absent means empty), "rc" the exit code.
set -u
cli=$1
root=$(cd "$2" && pwd)
failed=0
# Arguments that name files are relative to the repository root.
cd "$root/../../.." || exit 1
for dir in "$root"/*/; do
  name=$(basename "$dir")
  mapfile -t args < "$dir/args"
  actual_out=$(mktemp) actual_err=$(mktemp)
  "$cli" "${args[@]}" > "$actual_out" 2> "$actual_err"
  rc=$?
  want_rc=$(cat "$dir/rc" 2>/dev/null || echo 0)
  ok=1
  [ "$rc" = "$want_rc" ] || { echo "$name: exit code $rc, want $want_rc"; ok=0; }
  want_out=${dir}stdout
  [ -e "$want_out" ] || want_out=/dev/null
  cmp -s "$actual_out" "$want_out" || { echo "$name: stdout differs"; diff "$want_out" "$actual_out" | head -20; ok=0; }
  if [ -e "${dir}stderr" ]; then
    cmp -s "$actual_err" "${dir}stderr" || { echo "$name: stderr differs"; diff "${dir}stderr" "$actual_err" | head -20; ok=0; }
  fi
  rm -f "$actual_out" "$actual_err"
  [ $ok = 1 ] || failed=1
done
exit $failed
