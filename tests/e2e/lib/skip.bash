# Skipping an end-to-end test (sourced): "SKIP: reason" and status 77, which ctest counts as
# skipped. Under CI (CI=true) a missing binary, tool or server is an error instead: the run
# must not turn green by testing less.
#   skip TEXT
skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: under CI nothing may skip: $*"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
