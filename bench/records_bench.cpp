// Decoding and encoding a large record set (bench/records.h, a few MB) in JSON and in protobuf on
// one thread, in bytes per second of the encoded form; a DOM parse of the same JSON with nlohmann
// is the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/records.h"

namespace tessaly::bench {
namespace {

// Times each codec over one shared Fixture of this many workloads. The first call to Data builds
// the list, encodes it both ways and verifies both encodings; every benchmark makes that call
// before its loop, so the setup is not timed. Decoders read the stored encodings and encoders read
// the stored list, and none of them changes the fixture. SetBytes then turns the iteration count
// into throughput.
constexpr int kItems = 1000;

// Ends the whole process with status 1, so a codec failure cannot leave behind a plausible timing.
// Being noreturn, it lets callers use the result right after the check.
[[noreturn]] void Die(const char* what, const Error& err) {
  std::fprintf(stderr, "records_bench: %s: %s\n", what, err.Message().c_str());
  std::exit(1);
}

// The set and its two encodings, made once and checked to read back to the same bytes.
struct Fixture {
  // Built by its initializer before the constructor body runs, which is what lets the body encode
  // it at once.
  WorkloadList list = MakeWorkloadList(kItems);
  std::string json;
  std::string proto;

  Fixture() {
    if (Error err = record::json::MarshalTo(json, list)) Die("json encode", err);
    auto bytes = proto::Marshal(list);
    if (!bytes) Die("proto encode", bytes.error());
    proto = std::move(*bytes);

    WorkloadList from_json;
    if (Error err = record::json::Unmarshal(json, from_json)) Die("json decode", err);
    std::string again;
    if (Error err = record::json::MarshalTo(again, from_json)) Die("json re-encode", err);
    // The check compares text with text, not list with list: the first encoding must be a fixed
    // point of decoding and encoding.
    if (again != json) Die("json", Error::New("decoding and encoding again changed the document"));

    WorkloadList from_proto;
    if (Error err = proto::Unmarshal(proto, from_proto)) Die("proto decode", err);
    auto proto_again = proto::Marshal(from_proto);
    // The failure test comes first because the result may be dereferenced only when it holds
    // bytes. Both outcomes end in the same message.
    if (!proto_again || *proto_again != proto) {
      Die("proto", Error::New("decoding and encoding again changed the bytes"));
    }
  }
};

const Fixture& Data() {
  // A function-local static is built once, on the first call, even if several threads arrive
  // together.
  static const Fixture fixture;
  return fixture;
}

void SetBytes(benchmark::State& state, std::size_t n) {
  // Multiplied in 64 bits: 10 iterations over 3,800,000 bytes report 38,000,000. It is called
  // after the loop, when the iteration count is final.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
  state.counters["bytes"] = static_cast<double>(n);
}

void BM_JsonDecode(benchmark::State& state) {
  const std::string& text = Data().json;
  for (auto _ : state) {
    // A fresh list per iteration makes each decode start from empty, and the timing includes
    // allocating and freeing the records.
    WorkloadList list;
    if (Error err = record::json::Unmarshal(text, list)) Die("json decode", err);
    benchmark::DoNotOptimize(list.items.data());
  }
  SetBytes(state, text.size());
}

void BM_JsonEncode(benchmark::State& state) {
  const Fixture& d = Data();
  std::string out;
  // The buffer gets its full size up front and is only cleared between iterations, so the loop
  // measures encoding and not string growth.
  out.reserve(d.json.size());
  for (auto _ : state) {
    out.clear();
    if (Error err = record::json::MarshalTo(out, d.list)) Die("json encode", err);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, d.json.size());
}

void BM_ProtoDecode(benchmark::State& state) {
  const std::string& bytes = Data().proto;
  for (auto _ : state) {
    WorkloadList list;
    if (Error err = proto::Unmarshal(bytes, list)) Die("proto decode", err);
    benchmark::DoNotOptimize(list.items.data());
  }
  SetBytes(state, bytes.size());
}

void BM_ProtoEncode(benchmark::State& state) {
  const Fixture& d = Data();
  std::string out(d.proto.size(), '\0');
  for (auto _ : state) {
    // Sizing stays inside the loop because the sized-buffer encoder needs the exact length first,
    // so it is part of the cost of a message. The resize does not run while the size matches the
    // fixture's.
    const std::size_t n = proto::Size(d.list);
    if (out.size() != n) out.resize(n);
    auto written = proto::MarshalToSizedBuffer(d.list, std::span<char>(out.data(), out.size()));
    if (!written) Die("proto encode", written.error());
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, d.proto.size());
}

// The reference: a DOM parse of the same JSON text.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = Data().json;
  for (auto _ : state) {
    // The document is built and destroyed in every iteration, as the list is in BM_JsonDecode, so
    // the two timings cover comparable work.
    nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  SetBytes(state, text.size());
}

BENCHMARK(BM_JsonDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::bench
