// Reading a record from an object padded with unknown keys: parsing and
// binding should cost the same per key at every size.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/json/bind.h"

namespace quorin::json {
namespace {

struct Record {
  std::string Name;
  std::int64_t Count = 0;
};

const Fields<Record, 2> kFields{{{"name", &Record::Name}, {"count", &Record::Count}}};

std::string paddedObject(std::int64_t keys) {
  std::string text = R"({"name":"n")";
  for (std::int64_t i = 0; i < keys; ++i) text += ",\"key" + std::to_string(i) + "\":" + std::to_string(i);
  return text + R"(,"count":3})";
}

void BM_ParseAndBind(benchmark::State& state) {
  std::string text = paddedObject(state.range(0));
  for (auto _ : state) {
    Record r;
    auto [value, err] = Parse(text);
    benchmark::DoNotOptimize(BindFields(value, kFields, r));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseAndBind)->RangeMultiplier(10)->Range(10, 100000)->Complexity();

}  // namespace
}  // namespace quorin::json
