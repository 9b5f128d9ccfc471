// Event fan-out: the cost of one publication as the number of listeners
// grows, and of the JSON form the event stream writes for each event.
#include <benchmark/benchmark.h>

#include <vector>

#include "service/event/event.h"

namespace quorin::event {
namespace {

json::Value profileData() {
  return {{"id", "5f1c0e3a9b2d4c7e8a6f0b1d2c3e4f50"}, {"mode", "ovpn"}, {"status", "connected"},
          {"timestamp", 1766313600}, {"server_addr", "198.51.100.7"}, {"client_addr", "10.8.0.6"}};
}

void BM_Publish(benchmark::State& state) {
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < state.range(0); ++i) {
    listeners.push_back(NewListener());
    streams.push_back(listeners.back()->Listen());
  }
  json::Value data = profileData();
  for (auto _ : state) {
    Event ev{"", "update", data};
    ev.Init();
    state.PauseTiming();
    for (const auto& s : streams) benchmark::DoNotOptimize(s->Receive());
    state.ResumeTiming();
  }
  for (auto& l : listeners) l->Close();
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

void BM_EventJson(benchmark::State& state) {
  Event ev{"0123456789abcdef0123456789abcdef", "update", profileData()};
  for (auto _ : state) {
    json::Value v = ev;
    benchmark::DoNotOptimize(json::Marshal(v));
  }
}
BENCHMARK(BM_EventJson);

}  // namespace
}  // namespace quorin::event
