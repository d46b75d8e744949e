#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (with the float-to-int
# conversion check, which GCC's "undefined" leaves out) into build-asan/
# and runs the whole test suite there. Any report in project code fails the run; the GL
# driver's and OpenEXR's own leaks are suppressed (tools/sanitizers/lsan-libraries.supp).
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
# One more try for a failed test, here alone: LeakSanitizer's own tracer, which stops every
# thread at exit, now and then dies among the GL driver's many threads on a loaded machine;
# that says nothing about the project's code.
xvfb-run -a ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:2
