// Application lists: loading a list into the emulated driver (the cost per item at 10,000 and
// at 100,000 items), and reading and verifying a list file against raw libgcrypt work on the same
// bytes. Prints the ratios and whether each goal holds.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pattern/cipher.h"

namespace {

// A machine on NT 5.1 (every item applies).
qzbench::LibraryHost& host() {
  static qzbench::LibraryHost h([](emu::Machine& m) {
    m.identity().majorVersion = 5;
    m.identity().minorVersion = 1;
  });
  return h;
}

// A sealed list of `count` items written by the library's own writers; its path.
std::string MakeList(std::size_t count, std::size_t pathUnits) {
  std::string path = "C:\\list" + std::to_string(count) + "_" + std::to_string(pathUnits) + ".ptn";
  if (host().machine().fs().exists(path)) return path;
  std::vector<QZ_CFW_APPLIST_ITEM> items(count);
  for (std::size_t i = 0; i < count; ++i) {
    QZ_CFW_APPLIST_ITEM& it = items[i];
    it.id = static_cast<std::uint32_t>(i + 1);
    std::string name = "program" + std::to_string(i) + ".exe";
    for (std::size_t k = 0; k < name.size(); ++k) it.name[k] = static_cast<std::uint8_t>(name[k]);
    for (std::size_t k = 0; k < pathUnits && k < 255; ++k) it.path[k] = static_cast<std::uint16_t>('a' + k % 26);
    for (std::size_t k = 0; k < 20; ++k) it.hash[k] = static_cast<std::uint8_t>(i >> (8 * (k % 4)));
    it.platformFlags = 0xFF;
    it.action = 1;
  }
  QZ_CFW_APPLIST list{};
  list.count = static_cast<std::uint32_t>(count);
  list.kind = 1;
  list.items = items.data();
  QZ_CFW_APPLIST* lists[] = {&list};
  const char* plain[] = {"C:\\plain.lst"};
  QZ_CFW_PATTERN_ENTRY entry{};
  QZ_CFW_PATTERN_ENTRY* entries[] = {&entry};
  if (PutPatternSubPartNoEncFile(lists, plain, 1) != 0 || PutPatternEncFileAppList(path.c_str(), entries, plain, 1, 1) != 0)
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return path;
}

void BM_Load(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string path = MakeList(count, 24);
  for (auto _ : state) {
    state.PauseTiming();
    qzCfwAppListAllDelete();
    host().trim();
    state.ResumeTiming();
    if (qzCfwAppListLoadPatternFile(path.c_str()) != 0) state.SkipWithError("load failed");
  }
  if (host().machine().qzwfpAppList().items().size() != count) state.SkipWithError("items missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// Reading a list file and opening its part: file read, container digest, part decryption.
void BM_ReadVerify(benchmark::State& state) {
  std::string path = MakeList(static_cast<std::size_t>(state.range(0)), 200);
  for (auto _ : state) {
    QZ_CFW_PATTERN_FILE_HEADER* header = nullptr;
    std::uint8_t* image = nullptr;
    std::uint16_t format = 0;
    std::uint32_t size = 0;
    if (ReadPatternFile(path.c_str(), &header, &format, &image, &size) != 0) state.SkipWithError("read failed");
    QZ_CFW_PATTERN_SUBPART part{};
    std::memcpy(&part.entry, image + 80, 16);
    part.image = image;
    part.fileSize = size;
    if (GetPatternSubPart(&part, QZ_CFW_PATTERN_ENTRY_APPLIST) != 0) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(part.body);
    qzCfwFree(image);
  }
}

// Raw libgcrypt work over the same bytes. Literal: one SHA-1 of the image and ECB over the body.
// Format: what the format itself asks for (the container digest, MD5 of the image then SHA-1 of
// that digest and the image; ECB over the body; MD5 of the plaintext), without the reader.
template <bool kFormat>
void BM_Raw(benchmark::State& state) {
  std::string path = MakeList(static_cast<std::size_t>(state.range(0)), 200);
  const std::string image = *host().machine().fs().readFile(path);
  const std::size_t bodyAt = 80 + 16 + 16 + 24;
  const std::size_t bodySize = (image.size() - bodyAt) & ~std::size_t{15};
  std::string work = image;
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    std::uint8_t m[16], digest[20];
    if (kFormat) {
      gcry_md_hash_buffer(GCRY_MD_MD5, m, image.data(), image.size());
      gcry_buffer_t parts[2] = {};
      parts[0].size = parts[0].len = sizeof m;
      parts[0].data = m;
      parts[1].size = parts[1].len = image.size();
      parts[1].data = const_cast<char*>(image.data());
      gcry_md_hash_buffers(GCRY_MD_SHA1, 0, digest, parts, 2);
    } else {
      gcry_md_hash_buffer(GCRY_MD_SHA1, digest, image.data(), image.size());
    }
    benchmark::DoNotOptimize(digest);
    gcry_cipher_hd_t h;
    gcry_cipher_open(&h, GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_ECB, 0);
    gcry_cipher_setkey(h, key, 16);
    auto* body = reinterpret_cast<std::uint8_t*>(work.data()) + bodyAt;
    gcry_cipher_decrypt(h, body, bodySize, nullptr, 0);
    gcry_cipher_close(h);
    if (kFormat) gcry_md_hash_buffer(GCRY_MD_MD5, m, body, bodySize);
    benchmark::DoNotOptimize(work.data());
  }
}

BENCHMARK(BM_Load)->Arg(10000)->Arg(100000)->Apply([](benchmark::internal::Benchmark* b) { qzbench::Fastest(b); });
BENCHMARK(BM_ReadVerify)->Arg(5000)->Arg(50000)->Apply([](benchmark::internal::Benchmark* b) { qzbench::Fastest(b); });
BENCHMARK(BM_Raw<false>)->Name("BM_RawLiteral")->Arg(5000)->Arg(50000)->Apply([](benchmark::internal::Benchmark* b) { qzbench::Fastest(b); });
BENCHMARK(BM_Raw<true>)->Name("BM_RawFormat")->Arg(5000)->Arg(50000)->Apply([](benchmark::internal::Benchmark* b) { qzbench::Fastest(b); });

class RatioReporter : public qzbench::FastestReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double small = times_["BM_Load"][10000] / 10000, large = times_["BM_Load"][100000] / 100000;
    if (small > 0 && large > 0) {
      const double ratio = large / small;
      std::printf("\nload, cost per item at 100,000 items / at 10,000 items: %.2fx (goal <= 1.20: %s)\n", ratio,
                  ratio <= 1.2 ? "holds" : "missed");
    }
    Speed("read and verify, against one SHA-1 + libgcrypt ECB of the same bytes", "BM_RawLiteral");
    Speed("read and verify, against the format's own digests + libgcrypt ECB, done raw", "BM_RawFormat");
  }

 private:
  void Speed(const char* title, const std::string& baseline) {
    std::printf("%s (goal >= 0.80):\n", title);
    for (const auto& [items, candidate] : times_["BM_ReadVerify"]) {
      const double base = times_[baseline][items];
      if (candidate > 0 && base > 0)
        std::printf("  %lld items: %.2fx (%s)\n", items, base / candidate, base / candidate >= 0.8 ? "holds" : "missed");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  pattern::EnsureGcrypt();
  qzbench::InitializeInterleaved(argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
