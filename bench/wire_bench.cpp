// Wire-format costs against baselines measured in the same run:
//   seal + open of a frame (relay and direct-path ciphers) vs. raw OpenSSL AES-256-GCM,
//   encode + decode of an 8 MiB H.264 unit vs. two plain copies of its payload,
//   one password key (Argon2id, 19 MiB).
// Prints the ratios at the end ("Anteil" = baseline CPU time / our CPU time; 1.0 = as fast).
// On a busy machine: --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// (the ratios then use the medians).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "core/crypto.h"
#include "core/session_msg.h"

namespace {

using qx::Bytes;

// Both ends are built from these fixed bytes, so they share one key. The cast keeps the low eight
// bits: byte 19 is 248, byte 20 is 261 - 256 = 5.
qx::Key32 bench_key() {
  qx::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return k;
}

// Byte i is i * 31 + 7 modulo 256: byte 8 is 255, byte 9 wraps to 30.
Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// Host and viewer hold the same key with the two sender ids swapped, so what one seals the other
// opens. Both outlive the loop, which keeps cipher setup out of the timing. Each round needs a
// newly sealed frame, since a frame that was already opened is refused.
void BM_SealOpenRelay(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto host = qx::FrameCipher::create(bench_key(), qx::HOST_SENDER_ID, qx::VIEWER_SENDER_ID).value();
  auto viewer = qx::FrameCipher::create(bench_key(), qx::VIEWER_SENDER_ID, qx::HOST_SENDER_ID).value();
  Bytes plain = payload(n);
  for (auto _ : state) {
    Bytes frame = qx::seal_frame(host, plain);
    auto opened = qx::open_frame(viewer, frame);
    if (!opened) state.SkipWithError("Rahmen oeffnet nicht");
    benchmark::DoNotOptimize(opened);
  }
  // Counts the plaintext once per iteration although it is both sealed and opened. raw_gcm counts
  // the same way, so the throughput figures compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_SealOpenDirect(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto host = qx::UdpFrameCipher::create(bench_key(), qx::HOST_SENDER_ID, qx::VIEWER_SENDER_ID).value();
  auto viewer = qx::UdpFrameCipher::create(bench_key(), qx::VIEWER_SENDER_ID, qx::HOST_SENDER_ID).value();
  Bytes plain = payload(n);
  for (auto _ : state) {
    Bytes frame = qx::seal_frame(*host, plain);
    auto opened = qx::open_frame_windowed(*viewer, frame);
    if (!opened) state.SkipWithError("Rahmen oeffnet nicht");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The baseline: one encrypting and one decrypting context keyed once, a fresh nonce per
// message, output into buffers allocated once.
// fresh_buffers: the outputs are allocated per message, as any call returning a new buffer must.
void raw_gcm(benchmark::State& state, bool fresh_buffers) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const qx::Key32 key = bench_key();
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Cipher and key are set once here. The init calls in the loop pass null for both, which keeps
  // them and changes just the nonce, so key setup is not timed.
  EVP_EncryptInit_ex2(enc, gcm, key.data(), nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, gcm, key.data(), nullptr, nullptr);
  // The 16 extra bytes hold the GCM tag behind the ciphertext: for n = 1024 it lies at 1024..1039.
  Bytes plain = payload(n), cipher(n + 16), back(n);
  std::uint8_t iv[12] = {};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (fresh_buffers) {
      cipher = Bytes(n + 16);
      back = Bytes(n);
    }
    ++counter;
    // The counter fills nonce bytes 4 to 11; the first four stay zero. It is raised before use, so
    // the first nonce carries 1 and none repeats under this key, as GCM requires. The machine's
    // byte order will do, because the nonce just has to be unique.
    std::memcpy(iv + 4, &counter, 8);
    int len = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(enc, cipher.data(), &len, plain.data(), static_cast<int>(n));
    // Finishing writes no ciphertext in GCM, so the place after the n bytes is free for the tag
    // fetched next.
    EVP_EncryptFinal_ex(enc, cipher.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, cipher.data() + n);
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv, nullptr);
    EVP_DecryptUpdate(dec, back.data(), &len, cipher.data(), static_cast<int>(n));
    // The expected tag must be in place before the final call, which compares it and returns 1 on
    // a match.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, cipher.data() + n);
    if (EVP_DecryptFinal_ex(dec, back.data() + n, &len) != 1) state.SkipWithError("Tag falsch");
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(gcm);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_RawGcm(benchmark::State& state) { raw_gcm(state, false); }
void BM_RawGcmFreshBuffers(benchmark::State& state) { raw_gcm(state, true); }

constexpr std::size_t H264_BENCH_BYTES = 8 * 1024 * 1024;

void BM_H264Codec(benchmark::State& state) {
  qx::SessionMsg message = qx::msg::H264Frame{1920, 1080, true, payload(H264_BENCH_BYTES)};
  for (auto _ : state) {
    Bytes wire = qx::encode_session_msg(message);
    auto back = qx::decode_session_msg(wire);
    if (!back) state.SkipWithError("nicht dekodierbar");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * H264_BENCH_BYTES));
}

// The baseline: the payload copied once into a fresh buffer and once out of it.
void BM_H264TwoCopies(benchmark::State& state) {
  Bytes source = payload(H264_BENCH_BYTES);
  for (auto _ : state) {
    Bytes wire(source.begin(), source.end());
    Bytes back(wire.begin(), wire.end());
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * H264_BENCH_BYTES));
}

// Sets no byte count, because the cost comes from the derivation's memory work and not from the
// input size.
void BM_PasswordKey(benchmark::State& state) {
  qx::Salt salt{};
  salt.fill(7);
  for (auto _ : state) {
    auto key = qx::password_key("Passwort123", salt);
    if (!key) state.SkipWithError("Argon2id fehlgeschlagen");
    benchmark::DoNotOptimize(key);
  }
}

// The arguments become part of the run names, such as BM_SealOpenRelay/65536 for 64 * 1024. main
// looks results up by these names, so a size changed here must change in its list too.
BENCHMARK(BM_SealOpenRelay)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_SealOpenDirect)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_RawGcm)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_RawGcmFreshBuffers)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
// Results are stored in each benchmark's own time unit, so a benchmark and its baseline must use
// the same one or their ratio is off by a power of ten.
BENCHMARK(BM_H264Codec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264TwoCopies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasswordKey)->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the benchmark.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.benchmark_name();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        // Cuts the suffix so that BM_RawGcm/1024_median is stored as BM_RawGcm/1024, the name main
        // asks for.
        name.resize(name.size() - std::string("_median").size());
        // A median overwrites a single run stored earlier, and this entry makes later single runs
        // of that name be passed over, so the order of arrival does not matter.
        medians.insert(name);
      } else if (medians.count(name)) {
        continue;
      }
      times[name] = run.GetAdjustedCPUTime();
    }
  }
  std::set<std::string> medians;
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Prints nothing when either side is missing, for instance filtered out or failed, or when our
  // time is zero and cannot divide. A baseline of 2 against our 4 gives 0.50.
  auto ratio = [&](const std::string& ours, const std::string& base, const char* label) {
    auto o = reporter.times.find(ours), b = reporter.times.find(base);
    if (o == reporter.times.end() || b == reporter.times.end() || o->second <= 0) return;
    std::printf("%-56s Anteil %.2f\n", label, b->second / o->second);
  };
  std::printf("\nVerhaeltnis zur Basis (Basiszeit / unsere Zeit):\n");
  for (const char* size : {"1024", "65536", "1048576"}) {
    std::string s(size);
    ratio("BM_SealOpenRelay/" + s, "BM_RawGcm/" + s, ("Relay seal+open " + s + " B vs. rohes GCM").c_str());
    ratio("BM_SealOpenDirect/" + s, "BM_RawGcm/" + s, ("Direkt seal+open " + s + " B vs. rohes GCM").c_str());
    ratio("BM_SealOpenRelay/" + s, "BM_RawGcmFreshBuffers/" + s,
          ("Relay seal+open " + s + " B vs. GCM mit neuen Puffern").c_str());
  }
  ratio("BM_H264Codec", "BM_H264TwoCopies", "H264Frame 8 MiB kodieren+dekodieren vs. 2 Kopien");
  benchmark::Shutdown();
  return 0;
}
