#pragma once
// The console report of a benchmark run, followed by a table of each case beside its baseline from
// the same run and their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vemra::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // One line of the table: the benchmark measured and its baseline (names or their beginnings),
  // and the goal for their ratio as text ("" when there is none).
  struct Case {
    std::string label, measured, baseline, goal;
  };
  explicit RatioReporter(std::vector<Case> cases) : cases_(std::move(cases)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions a case's median stands for it; the other aggregates (mean, spread) are
    // passed over, so the table means the same with or without --benchmark_report_aggregates_only.
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) {
        lastTimes_[r.run_name.str()] = r.GetAdjustedRealTime();
      } else if (r.aggregate_name == "median") {
        medianTimes_[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    int width = 10;
    for (const Case& c : cases_) width = std::max(width, static_cast<int>(c.label.size()));
    std::printf("\n%-*s %12s %12s %8s\n", width, "case (ms)", "time", "baseline", "ratio");
    for (const Case& c : cases_) {
      double a = find(c.measured), b = find(c.baseline);
      if (a < 0 || b <= 0) continue;
      std::printf("%-*s %12.1f %12.1f %7.2fx%s\n", width, c.label.c_str(), a, b, a / b,
                  c.goal.empty() ? "" : ("  (goal: " + c.goal + ")").c_str());
    }
  }

 private:
  double find(const std::string& prefix) const {
    for (const auto* times : {&medianTimes_, &lastTimes_}) {
      for (const auto& [name, t] : *times) {
        if (name.rfind(prefix, 0) == 0) return t;
      }
    }
    return -1;
  }
  std::vector<Case> cases_;
  std::map<std::string, double> lastTimes_, medianTimes_;
};

}  // namespace vemra::bench
