// Converting query results into Python objects, as the awaitables do on the
// event loop's thread once a result has arrived: a 100,000-row relation
// (vectors of values) through edn_to_python, in an embedded interpreter with
// the source tree's package on the path.
//
//   RelationLongs     [[?e ?age] ...]: two integers per row
//   RelationMixed     [[?e "name" :keyword age] ...]: four values per row
//
// Counter: rows_per_s.

#include <Python.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/workload.h"
#include "python/convert.h"

namespace zetrel::bench {
namespace {

using edn::Edn;

constexpr std::size_t kRows = 100'000;

void start_interpreter() {
  static const bool started = [] {
    Py_InitializeEx(0);
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* dir = PyUnicode_FromString(ZETREL_PYTHON_PACKAGE_DIR);
    if (!path || !dir || PyList_Insert(path, 0, dir) != 0) {
      std::fprintf(stderr, "cannot set up the interpreter\n");
      std::abort();
    }
    Py_DECREF(dir);
    return true;
  }();
  (void)started;
}

Edn relation(bool mixed) {
  const auto people = generate_people(kRows);
  edn::EdnVec rows;
  rows.reserve(people.size());
  for (const Person& p : people) {
    const auto e = static_cast<std::int64_t>(person_entity(p.number).value());
    if (mixed) {
      rows.push_back(Edn::vector({Edn::long_(e), Edn::str(std::string(p.name())),
                                  Edn::keyword(p.male ? "male" : "female"), Edn::long_(p.age)}));
    } else {
      rows.push_back(Edn::vector({Edn::long_(e), Edn::long_(p.age)}));
    }
  }
  return Edn::vector(std::move(rows));
}

void convert(benchmark::State& state, bool mixed) {
  start_interpreter();
  const Edn tree = relation(mixed);
  for (auto _ : state) {
    python::GcPause pause;  // as the awaitables convert a result
    auto converted = python::edn_to_python(tree);
    if (!converted) {
      PyErr_Print();
      return state.SkipWithError("conversion failed");
    }
    benchmark::DoNotOptimize(converted->get());
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(convert, RelationLongs, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert, RelationMixed, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
