// Runs the registered benchmarks and prints the figures that compare them.
//
// Timings on a shared machine are noisy, so unless the command line says
// otherwise every benchmark is repeated 12 times and the repetitions of all
// benchmarks are interleaved in random order. Other work on the machine only
// ever adds time, and it slows a loop bound by throughput (which shares the
// core's units) far more than one bound by a chain of latencies, so the
// figures use each benchmark's fastest repetition. Figures are ratios of
// benchmarks of the same run wherever the comparison allows it.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/bench_host.h"

namespace sebench {

// The smallest of a benchmark's repetitions, as Google Benchmark statistic.
double Fastest(const std::vector<double> &values);

// Registers a benchmark with its fastest repetition as an extra statistic.
#define SE_BENCHMARK(function) BENCHMARK(function)->ComputeStatistics("min", &sebench::Fastest)

class Results {
public:
  // Runs every registered benchmark with the given command line (Google
  // Benchmark's flags) and keeps their times. False when a benchmark failed.
  bool Run(int argc, char **argv);

  // Nanoseconds per iteration, by benchmark name (function name, then
  // "/argument" if it has one); NaN for a benchmark that did not run.
  double CpuNs(const std::string &name) const;
  // Real time: for benchmarks that time themselves (UseManualTime).
  double RealNs(const std::string &name) const;
  double Counter(const std::string &name, const std::string &counter) const;

private:
  struct Times {
    double cpu_ns;
    double real_ns;
    std::map<std::string, double> counters;
  };
  const Times *Find(const std::string &name) const;

  std::map<std::string, Times> m_times;
  friend class CollectingReporter;
};

// Starts the figures block of one executable.
void PrintFiguresHeading(const char *title);
// One measured figure.
void PrintFigure(const char *label, double value, const char *unit);
// The benchmark loop of a capacity figure: each iteration renders one block
// of every instance in turn, as a host runs many instances.
void TimeRounds(benchmark::State &state, std::vector<std::unique_ptr<Instance>> &instances,
                int32_t block_frames);

// Instances that one core renders in real time, from the time of one round
// in which each of `instances` instances renders one block.
double InstancesInRealTime(double ns_per_round, int32_t instances, int32_t block_frames,
                           double sample_rate);

// A figure that is a whole count (instances, bytes).
void PrintCount(const char *label, double value, const char *unit);
// A ratio with the aim it must stay within; marks whether it was reached.
void PrintRatio(const char *label, double ratio, double aim);

} // namespace sebench
