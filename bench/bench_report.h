// The reporter the ratio benchmarks share: prints as usual and keeps each benchmark's real
// time per iteration (in the benchmark's own unit), so main() can print ratios to a baseline
// measured in the same run.
#ifndef QX_BENCH_BENCH_REPORT_H
#define QX_BENCH_BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qx::bench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace qx::bench

#endif
