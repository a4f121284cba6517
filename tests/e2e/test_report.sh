#!/usr/bin/env bash
# The report at the end of a test run lists what a green result may hide: a test that passed
# on its second run, one that tried a click again inside itself ("RETRY:" lines), and every
# skip with its reason; a skip without a reason fails the report.
set -uo pipefail
src=${QX_SRC:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d /tmp/qx-report.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# entry NAME PASSED|FAILED OUTPUT-LINE...: one run of one test as ctest's LastTest.log has it.
entry() {
  local name=$1 result=$2 line
  shift 2
  echo "1/4 Testing: $name"
  echo "Output:"
  echo "----------------------------------------------------------"
  for line in "$@"; do echo "$line"; done
  echo "<end of output>"
  [ "$result" = FAILED ] && echo "Test Failed." || echo "Test Passed."
  echo "\"$name\" end time: Dec 18 04:00 UTC"
}
mkdir -p "$work/Testing/Temporary"
{
  entry e2e_clicks PASSED "RETRY: click at 10,20 until /Gespeichert/: try 2, the window did not react to the one before" "ok"
  entry e2e_flaky FAILED "FAILED: no picture"
  entry e2e_flaky PASSED "ok"
  entry e2e_quiet PASSED "ok"
  entry e2e_mic PASSED "SKIP: --meetmik: the microphone did not open"
} >"$work/Testing/Temporary/LastTest.log"
cat >"$work/Testing/ctest-output.log" <<'OUT'
The following tests did not run:
	  4 - e2e_mic (Skipped)
OUT
out=$(python3 "$src/scripts/testreport" "$work") || fail "the report failed on skips that give reasons: $out"
echo "$out"
grep -qx 'needed a retry: e2e_flaky' <<<"$out" || fail "the test that passed on its second run is missing"
grep -qx 'needed a retry: e2e_clicks (in the test: click at 10,20 until /Gespeichert/: try 2, the window did not react to the one before)' <<<"$out" ||
  fail "the retry inside a test is missing"
grep -q 'e2e_quiet' <<<"$out" && fail "a test without retries or skips is listed"
grep -qx 'SKIP: e2e_mic: --meetmik: the microphone did not open' <<<"$out" || fail "the skip and its reason are missing"
grep -qx 'tests that needed a retry: 2' <<<"$out" || fail "the count of retried tests"

# A skip that gives no reason fails the report.
entry e2e_mute PASSED "" >>"$work/Testing/Temporary/LastTest.log"
printf '\t  5 - e2e_mute (Skipped)\n' >>"$work/Testing/ctest-output.log"
out=$(python3 "$src/scripts/testreport" "$work") && fail "a skip without a reason passed the report"
grep -qx 'SKIP: e2e_mute: OHNE GRUND' <<<"$out" || fail "the skip without a reason is not named: $out"
echo "test report: ok"
