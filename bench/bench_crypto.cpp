// Sealing and opening pattern parts against raw libgcrypt (Twofish-ECB plus MD5) on the same bytes,
// and the bulk-mode ECB against libgcrypt's own ECB. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "pattern/cipher.h"
#include "pattern/crypto_envelope.h"
#include "pattern/pattern_settings.h"

namespace {

using pattern::PatternKeys;

const std::vector<std::uint8_t>& Plaintext(std::size_t size) {
  static std::map<std::size_t, std::vector<std::uint8_t>> cache;
  auto& v = cache[size];
  if (v.empty()) {
    std::mt19937_64 rng(size);
    v.resize(size);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  }
  return v;
}

// Restoring the input between iterations is left out of the time where it is measurable.
void Restore(benchmark::State& state, std::vector<std::uint8_t>& work, const std::vector<std::uint8_t>& from) {
  const bool large = work.size() >= (std::size_t{1} << 20);
  if (large) state.PauseTiming();
  std::memcpy(work.data(), from.data(), from.size());
  if (large) state.ResumeTiming();
}

void RawEcb(const std::uint8_t key[16], std::uint8_t* data, std::size_t size, bool encrypt) {
  gcry_cipher_hd_t h;
  gcry_cipher_open(&h, GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_ECB, 0);
  gcry_cipher_setkey(h, key, 16);
  if (encrypt)
    gcry_cipher_encrypt(h, data, size, nullptr, 0);
  else
    gcry_cipher_decrypt(h, data, size, nullptr, 0);
  gcry_cipher_close(h);
}

// Baseline seal: MD5 of the plaintext, then Twofish-ECB under it.
void BM_SealBaseline(benchmark::State& state) {
  const auto& plain = Plaintext(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> work = plain;
  for (auto _ : state) {
    Restore(state, work, plain);
    std::uint8_t digest[16];
    gcry_md_hash_buffer(GCRY_MD_MD5, digest, work.data(), work.size());
    RawEcb(digest, work.data(), work.size(), true);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SealEnvelope(benchmark::State& state) {
  const auto& plain = Plaintext(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> work = plain;
  const PatternKeys& keys = pattern::DefaultPatternKeys();
  for (auto _ : state) {
    Restore(state, work, plain);
    QZ_CFW_PATTERN_PART_HEADER header;
    if (pattern::EncryptPatternPart(&header, work.data(), work.size(), static_cast<std::uint32_t>(work.size()), keys) !=
        pattern::kPartOk)
      state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(header);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Baseline open: Twofish-ECB decryption, then MD5 of the result.
void BM_OpenBaseline(benchmark::State& state) {
  const auto& plain = Plaintext(static_cast<std::size_t>(state.range(0)));
  std::uint8_t digest[16];
  gcry_md_hash_buffer(GCRY_MD_MD5, digest, plain.data(), plain.size());
  std::vector<std::uint8_t> sealed = plain;
  RawEcb(digest, sealed.data(), sealed.size(), true);
  std::vector<std::uint8_t> work = sealed;
  for (auto _ : state) {
    Restore(state, work, sealed);
    RawEcb(digest, work.data(), work.size(), false);
    std::uint8_t check[16];
    gcry_md_hash_buffer(GCRY_MD_MD5, check, work.data(), work.size());
    if (std::memcmp(check, digest, 16) != 0) state.SkipWithError("baseline open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenEnvelope(benchmark::State& state) {
  const auto& plain = Plaintext(static_cast<std::size_t>(state.range(0)));
  const PatternKeys& keys = pattern::DefaultPatternKeys();
  std::vector<std::uint8_t> sealed = plain;
  QZ_CFW_PATTERN_PART_HEADER sealedHeader;
  pattern::EncryptPatternPart(&sealedHeader, sealed.data(), sealed.size(), static_cast<std::uint32_t>(sealed.size()), keys);
  std::vector<std::uint8_t> work = sealed;
  for (auto _ : state) {
    Restore(state, work, sealed);
    QZ_CFW_PATTERN_PART_HEADER header = sealedHeader;
    if (pattern::DecryptPatternPart(&header, work.data(), work.size(), keys) != pattern::kPartOk)
      state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The cipher stage alone: libgcrypt's ECB against the bulk-mode derivation.
template <bool Encrypt, bool Bulk>
void BM_Ecb(benchmark::State& state) {
  std::vector<std::uint8_t> work = Plaintext(static_cast<std::size_t>(state.range(0)));
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    bool ok = Bulk ? (Encrypt ? pattern::TwofishEcbEncrypt(key, work.data(), work.size())
                              : pattern::TwofishEcbDecrypt(key, work.data(), work.size()))
                   : pattern::TwofishEcbPlain(key, work.data(), work.size(), Encrypt);
    if (!ok) state.SkipWithError("ecb failed");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  // CPU time: a pinned run is then not charged for the time other load takes its core away.
  b->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

BENCHMARK(BM_SealBaseline)->Apply(Sizes);
BENCHMARK(BM_SealEnvelope)->Apply(Sizes);
BENCHMARK(BM_OpenBaseline)->Apply(Sizes);
BENCHMARK(BM_OpenEnvelope)->Apply(Sizes);
BENCHMARK(BM_Ecb<true, false>)->Name("BM_EcbEncryptLibgcrypt")->Apply(Sizes);
BENCHMARK(BM_Ecb<true, true>)->Name("BM_EcbEncryptBulk")->Apply(Sizes);
BENCHMARK(BM_Ecb<false, false>)->Name("BM_EcbDecryptLibgcrypt")->Apply(Sizes);
BENCHMARK(BM_Ecb<false, true>)->Name("BM_EcbDecryptBulk")->Apply(Sizes);

// Keeps the fastest and the median CPU time (and the fastest real time) of every benchmark and
// prints baseline / candidate ratios of each.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || (r.aggregate_name != "min" && r.aggregate_name != "median")) continue;
      shown.push_back(r);
      repetitions_ = r.repetitions;
      if (r.error_occurred) continue;
      Times& t = times_[r.run_name.function_name][std::stoll(r.run_name.args)];
      (r.aggregate_name == "min" ? t.bestCpu : t.medianCpu) = r.GetAdjustedCPUTime();
      if (r.aggregate_name == "min") t.bestReal = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(shown);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSpeed-up (baseline time / candidate time over %lld interleaved repetitions; above 1 is faster):\n",
                static_cast<long long>(repetitions_));
    std::printf("  %-46s %9s %11s %10s\n", "", "best CPU", "median CPU", "best real");
    Ratio("seal: envelope vs libgcrypt ECB + MD5", "BM_SealBaseline", "BM_SealEnvelope");
    Ratio("open: envelope vs libgcrypt ECB + MD5", "BM_OpenBaseline", "BM_OpenEnvelope");
    Ratio("ECB encrypt: bulk CFB path vs libgcrypt ECB", "BM_EcbEncryptLibgcrypt", "BM_EcbEncryptBulk");
    Ratio("ECB decrypt: bulk CBC path vs libgcrypt ECB", "BM_EcbDecryptLibgcrypt", "BM_EcbDecryptBulk");
    // The key block's CFB-1 decryption runs as one bulk call, so a small open stays close to
    // the plain ECB-plus-MD5 baseline.
    Goal("open 4 KiB >= 0.85x ECB + MD5", "BM_OpenBaseline", "BM_OpenEnvelope", 4096, 0.85);
  }

 private:
  struct Times {
    double bestCpu = 0, medianCpu = 0, bestReal = 0;
  };
  static double Of(double base, double candidate) { return base > 0 && candidate > 0 ? base / candidate : 0; }

  void Ratio(const char* title, const std::string& base, const std::string& candidate) {
    std::printf("  %s\n", title);
    for (const auto& [bytes, b] : times_[base]) {
      const Times& c = times_[candidate][bytes];
      if (c.bestCpu <= 0) continue;
      char size[32];
      std::snprintf(size, sizeof size, "%6lld KiB", bytes >> 10);
      std::printf("    %-44s %8.2fx %10.2fx %9.2fx\n", size, Of(b.bestCpu, c.bestCpu), Of(b.medianCpu, c.medianCpu),
                  Of(b.bestReal, c.bestReal));
    }
  }
  // Judged on the best CPU times, the least disturbed by other load; the median is shown beside.
  void Goal(const char* title, const std::string& base, const std::string& candidate, long long bytes, double least) {
    const Times& b = times_[base][bytes];
    const Times& c = times_[candidate][bytes];
    const double best = Of(b.bestCpu, c.bestCpu), median = Of(b.medianCpu, c.medianCpu);
    if (best <= 0) return;
    std::printf("Goal %s: %.3fx best CPU (median %.3fx), %s\n", title, best, median,
                best >= least ? "holds" : "does not hold");
  }
  std::map<std::string, std::map<long long, Times>> times_;  // by function, then bytes
  std::int64_t repetitions_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  pattern::EnsureGcrypt();
  // Baseline and candidate repetitions run interleaved, so drifting load hits both alike. These
  // are defaults: the same flags given on the command line come later and win.
  qzbench::InitializeWithDefaults(argc, argv,
                                  {"--benchmark_repetitions=15", "--benchmark_min_time=0.2",
                                   "--benchmark_enable_random_interleaving=true",
                                   "--benchmark_report_aggregates_only=true"});
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
