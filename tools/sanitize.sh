#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (with the float-to-int
# conversion check, which GCC's "undefined" leaves out) into build-asan/
# and runs the whole test suite there. Any report fails the run but the leaks that
# tools/sanitizers/lsan-libraries.supp suppresses: those allocated through the GL driver's
# libraries or through OpenEXR's.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_SANITIZE=address,undefined,float-cast-overflow
cmake --build build-asan -j"$(nproc)"
# The runtime's __tls_get_addr interceptor (GCC up to 13) can take a dynamic TLS block for
# an old glibc's when it happens to land at a certain page offset, and then hands
# LeakSanitizer a bogus range that kills its tracer at exit; it stays off.
export ASAN_OPTIONS="detect_leaks=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$PWD/tools/sanitizers/lsan-libraries.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# LeakSanitizer's own tracer, which stops every thread at exit, now and then dies among the GL
# driver's many threads on a loaded machine; that says nothing about the project's code. When
# every failed test failed that way alone (its fatal-error line, no other report, no failed
# assertion), all of them run once more and that run decides; any other failure, from any
# sanitizer, fails the run at once.
results=build-asan/Testing/sanitize-results.xml
ctest_args=(--test-dir build-asan --output-on-failure --timeout 600
  --test-output-size-failed 16777216 --test-output-truncation head)
xvfb-run -a ctest "${ctest_args[@]}" -j"$(nproc)" --output-junit "$PWD/$results" && exit 0

tracer_death='LeakSanitizer has encountered a fatal error'
other_report='ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer|\[  FAILED  \]'
# One line per failed test: its name, then "tracer" when its output shows the tracer's death
# and nothing else that fails a run.
verdicts=$(tracer_death="$tracer_death" other_report="$other_report" awk '
  /<testcase / { name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
                 failed = ($0 ~ /status="fail"/); died = 0; bad = 0 }
  index($0, ENVIRON["tracer_death"]) { died = 1 }
  $0 ~ ENVIRON["other_report"] { bad = 1 }
  /<\/testcase>/ { if (failed) print name, ((died && !bad) ? "tracer" : "report") }
' "$results")
if [ -z "$verdicts" ] || grep -qv ' tracer$' <<<"$verdicts"; then
  echo "sanitize: failed tests:"; echo "$verdicts"
  exit 1
fi
echo "sanitize: only LeakSanitizer's tracer died; those tests once more:"; echo "$verdicts"
xvfb-run -a ctest "${ctest_args[@]}" -j"$(nproc)" --rerun-failed
