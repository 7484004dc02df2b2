/*
 * Runs the benchmarks and turns their timings into printed figures. Results::Run puts default
 * flags before the caller's and hands the library a CollectingReporter, which stores one set of
 * times per benchmark name in m_times. The lookups read that map, so they have values only after
 * Run. A missing name becomes NaN, which passes through any arithmetic on it and is printed as not
 * measured.
 */
#include "support/figures.h"

#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace sebench {

// Shows the runs as the console reporter does and keeps the fastest
// repetition (or the only run) of every benchmark.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
  // A reporter handed to the library does not follow --benchmark_color, so
  // colours go only to a terminal.
  explicit CollectingReporter(Results *results)
      : benchmark::ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular),
        m_results(results) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) {
        m_failed = true;
        continue;
      }
      // The fastest repetition, or the only run when there is one.
      const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      // Mean, median and the other aggregates are dropped. If single repetitions are reported as
      // well, each replaces the one before under the same name, and the "min" aggregate, reported
      // after them, is what remains.
      if (run.run_type == Run::RT_Aggregate && !fastest) {
        continue;
      }
      // Built from function and arguments only, without the suffixes the library adds for options
      // such as manual or real time. The key is thus "BM_RenderFile/64", the form the lookups use.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) {
        name += "/" + run.run_name.args;
      }
      // Adjusted times come in the run's own unit. For milliseconds the multiplier is 1e3, so
      // to_ns is 1e6; for nanoseconds it is 1.
      const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Results::Times &times = m_results->m_times[name];
      times.cpu_ns = run.GetAdjustedCPUTime() * to_ns;
      times.real_ns = run.GetAdjustedRealTime() * to_ns;
      times.counters.clear();
      for (const auto &counter : run.counters) {
        times.counters[counter.first] = counter.second.value;
      }
    }
  }

  bool failed() const { return m_failed; }

private:
  Results *m_results;
  bool m_failed = false;
};

double Fastest(const std::vector<double> &values) {
  return values.empty() ? NAN : *std::min_element(values.begin(), values.end());
}

bool Results::Run(int argc, char **argv) {
  // Defaults first: flags on the command line come later and win.
  std::vector<char *> args;
  args.push_back(argv[0]);
  // Writable arrays, because Initialize takes char pointers that are not const.
  char repetitions[] = "--benchmark_repetitions=12";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char min_time[] = "--benchmark_min_time=0.2";
  char aggregates[] = "--benchmark_display_aggregates_only=true";
  for (char *flag : {repetitions, interleaving, min_time, aggregates}) {
    args.push_back(flag);
  }
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  // The closing null of an argv array, added after count is taken so that it is not counted as an
  // argument.
  args.push_back(0);
  benchmark::Initialize(&count, args.data());
  // Initialize removes the flags it knows, so anything left beyond the program name is a mistake
  // and stops the run.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return false;
  }
  CollectingReporter reporter(this);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return !reporter.failed();
}

const Results::Times *Results::Find(const std::string &name) const {
  const auto found = m_times.find(name);
  return found == m_times.end() ? 0 : &found->second;
}

double Results::CpuNs(const std::string &name) const {
  const Times *times = Find(name);
  return times ? times->cpu_ns : NAN;
}

double Results::RealNs(const std::string &name) const {
  const Times *times = Find(name);
  return times ? times->real_ns : NAN;
}

double Results::Counter(const std::string &name, const std::string &counter) const {
  const Times *times = Find(name);
  if (!times) {
    return NAN;
  }
  const auto found = times->counters.find(counter);
  return found == times->counters.end() ? NAN : found->second;
}

void PrintFiguresHeading(const char *title) { printf("\n== Figures: %s\n", title); }

void PrintFigure(const char *label, double value, const char *unit) {
  if (isnan(value)) {
    printf("  %-58s not measured\n", label);
  } else {
    printf("  %-58s %10.3f%s%s\n", label, value, *unit ? " " : "", unit);
  }
  fflush(stdout);
}

void TimeRounds(benchmark::State &state, std::vector<std::unique_ptr<Instance>> &instances,
                int32_t block_frames) {
  for (auto _ : state) {
    for (auto &instance : instances) {
      // Every instance renders once per iteration, so the time per iteration is the ns_per_round
      // that InstancesInRealTime expects.
      instance->Process(0, block_frames);
    }
    benchmark::ClobberMemory();
  }
  state.counters["instances"] = static_cast<double>(instances.size());
}

void PrintCount(const char *label, double value, const char *unit) {
  if (isnan(value)) {
    printf("  %-58s not measured\n", label);
  } else {
    printf("  %-58s %10.0f%s%s\n", label, value, *unit ? " " : "", unit);
  }
  fflush(stdout);
}

double InstancesInRealTime(double ns_per_round, int32_t instances, int32_t block_frames,
                           double sample_rate) {
  // The time one block lasts when played: 64 frames at 44,100 Hz last about 1,451,247 ns. If 10
  // instances take 145,125 ns per round, about 100 fit.
  const double block_ns = 1e9 * block_frames / sample_rate;
  return instances * block_ns / ns_per_round;
}

void PrintRatio(const char *label, double ratio, double aim) {
  // NaN is caught first, since comparing it with aim is false and would print as NOT reached. A
  // ratio equal to aim counts as reached.
  if (isnan(ratio)) {
    printf("  %-58s not measured\n", label);
  } else {
    printf("  %-58s %10.3f (aim <= %.2f: %s)\n", label, ratio, aim,
           ratio <= aim ? "reached" : "NOT reached");
  }
  fflush(stdout);
}

} // namespace sebench
