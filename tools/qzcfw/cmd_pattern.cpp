// `qzcfw pattern seal` / `qzcfw pattern open`: one part in the envelope of the pattern files, as
// stored there (24-byte header with big-endian lengths, then the encrypted body).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pattern/crypto_envelope.h"
#include "pattern/pattern_settings.h"
#include "tool_machine.h"

namespace qzcfw {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool writeFile(const std::string& path, const void* a, std::size_t aSize, const void* b = nullptr, std::size_t bSize = 0) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(a), static_cast<std::streamsize>(aSize));
  if (bSize != 0) out.write(static_cast<const char*>(b), static_cast<std::streamsize>(bSize));
  out.close();
  return static_cast<bool>(out);
}

struct Invocation {
  pattern::PatternKeys keys;
  std::string in, out;
  Bytes input;  // the bytes of IN
};

// Options override the machine's settings; the machine's log shows a malformed setting.
std::optional<Invocation> parse(const char* command, const Args& given) {
  Args args = given;
  auto machine = openMachine(args);
  Invocation inv;
  {
    Attached attached(*machine);
    const std::size_t before = machine->bridge().lines().size();
    inv.keys = pattern::ReadPatternKeys();
    const std::vector<std::string> lines = machine->bridge().linesUtf8();
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].find("[ReadPatternKeys]") != std::string::npos) std::fprintf(stderr, "qzcfw: %s", lines[i].c_str());
  }
  Args files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--iv" && hasValue) {
      if (!pattern::ParsePatternKeyBlockIv(args[++i], inv.keys.blockIv)) {
        std::fprintf(stderr, "qzcfw %s: --iv takes exactly 32 hexadecimal digits\n", command);
        return std::nullopt;
      }
    } else if (a == "--select" && hasValue) {
      if (!pattern::ParsePatternKeySelectList(args[++i], inv.keys.select)) {
        std::fprintf(stderr, "qzcfw %s: --select takes 16 distinct positions from 0 to 31, comma-separated\n", command);
        return std::nullopt;
      }
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "qzcfw %s: unknown or incomplete option '%s'\n", command, a.c_str());
      return std::nullopt;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) {
    std::fprintf(stderr, "usage: qzcfw %s [--machine DIR] [--iv HEX] [--select N,N,...] IN OUT\n", command);
    return std::nullopt;
  }
  inv.in = files[0];
  inv.out = files[1];
  return inv;
}

// 0 with the invocation and its input read, else the exit code.
int prepare(const char* command, const Args& args, Invocation& inv) {
  auto parsed = parse(command, args);
  if (!parsed) return 2;
  inv = std::move(*parsed);
  auto input = readFile(inv.in);
  if (!input) {
    std::fprintf(stderr, "qzcfw %s: cannot read %s\n", command, inv.in.c_str());
    return 1;
  }
  inv.input = std::move(*input);
  return 0;
}

int runSeal(const Args& args) {
  Invocation inv;
  if (int rc = prepare("pattern seal", args, inv)) return rc;
  const std::size_t plainSize = inv.input.size();
  if (plainSize < pattern::kPartMinPlainLength || plainSize > 0xFFFFFFF0u) {
    std::fprintf(stderr, "qzcfw pattern seal: %s has %zu bytes; a part holds 17 bytes or more\n", inv.in.c_str(), plainSize);
    return 1;
  }
  Bytes& body = inv.input;
  body.resize((plainSize + 15) / 16 * 16, 0);
  QZ_CFW_PATTERN_PART_HEADER header{};
  const std::int32_t rc = pattern::EncryptPatternPart(&header, body.data(), body.size(), static_cast<std::uint32_t>(plainSize), inv.keys);
  if (rc != pattern::kPartOk) {
    std::fprintf(stderr, "qzcfw pattern seal: sealing failed (%d)%s\n", rc,
                 rc == pattern::kPartSealFailed ? ": parts of 256 MiB or more cannot be sealed" : "");
    return 1;
  }
  const std::uint32_t encrypted = header.encryptedLength;
  pattern::PartHeaderToFileOrder(header);
  if (!writeFile(inv.out, &header, sizeof header, body.data(), encrypted)) {
    std::fprintf(stderr, "qzcfw pattern seal: cannot write %s\n", inv.out.c_str());
    return 1;
  }
  std::printf("sealed %zu bytes of %s into %s: %zu-byte header, %u-byte body\n", plainSize, inv.in.c_str(),
              inv.out.c_str(), sizeof header, encrypted);
  return 0;
}

int runOpen(const Args& args) {
  Invocation inv;
  if (int rc = prepare("pattern open", args, inv)) return rc;
  Bytes& part = inv.input;
  QZ_CFW_PATTERN_PART_HEADER header{};
  if (part.size() < sizeof header) {
    std::fprintf(stderr, "qzcfw pattern open: %s is shorter than a part header\n", inv.in.c_str());
    return 1;
  }
  std::memcpy(&header, part.data(), sizeof header);
  pattern::PartHeaderToHostOrder(header);
  std::uint8_t* body = part.data() + sizeof header;
  const std::size_t bodySize = part.size() - sizeof header;
  const std::int32_t rc = pattern::DecryptPatternPart(&header, body, bodySize, inv.keys);
  switch (rc) {
    case pattern::kPartOk:
      break;
    case pattern::kPartDigestMismatch:
      std::fprintf(stderr, "qzcfw pattern open: digest mismatch: the part is damaged or was sealed under other key settings\n");
      return 1;
    case pattern::kPartRefused:
      std::fprintf(stderr,
                   "qzcfw pattern open: not a sealed part (encrypted length %u, plain length %u, %zu body bytes)\n",
                   header.encryptedLength, header.plainLength, bodySize);
      return 1;
    default:
      std::fprintf(stderr, "qzcfw pattern open: opening failed (%d)%s\n", rc,
                   rc == pattern::kPartOpenFailed ? ": parts of 256 MiB or more cannot be opened" : "");
      return 1;
  }
  if (!writeFile(inv.out, body, header.plainLength)) {
    std::fprintf(stderr, "qzcfw pattern open: cannot write %s\n", inv.out.c_str());
    return 1;
  }
  std::printf("opened %s: %u bytes of plaintext written to %s\n", inv.in.c_str(), header.plainLength, inv.out.c_str());
  return 0;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", p[i]);
    s += buf;
  }
  return s;
}

void showEnvelope(emu::Machine&) {
  const std::string text = "one line of pattern text, sealed and opened in place";
  Bytes body(text.begin(), text.end());
  body.resize((body.size() + 15) / 16 * 16, 0);
  QZ_CFW_PATTERN_PART_HEADER header{};
  std::int32_t rc = pattern::EncryptPatternPart(&header, body.data(), body.size(), static_cast<std::uint32_t>(text.size()));
  std::printf("  sealed %zu bytes: EncryptPatternPart = %d, encrypted length %u, sealed key block %s\n", text.size(), rc,
              header.encryptedLength, hex(header.keyBlock, 16).c_str());
  const QZ_CFW_PATTERN_PART_HEADER sealedHeader = header;
  const Bytes sealed = body;
  rc = pattern::DecryptPatternPart(&header, body.data(), body.size());
  std::printf("  opened: DecryptPatternPart = %d, digest %s, text \"%.*s\"\n", rc, hex(header.keyBlock, 16).c_str(),
              static_cast<int>(header.plainLength), reinterpret_cast<const char*>(body.data()));
  header = sealedHeader;
  body = sealed;
  body[20] ^= 1;
  rc = pattern::DecryptPatternPart(&header, body.data(), body.size());
  std::printf("  one body bit changed: DecryptPatternPart = %d (digest mismatch)\n", rc);
}

const CommandRegistrar kSeal({"pattern seal", "[--iv HEX] [--select N,N,...] IN OUT",
                              "seals file IN (17+ bytes) into the stored part OUT",
                              runSeal});
const CommandRegistrar kOpen({"pattern open", "[--iv HEX] [--select N,N,...] IN OUT",
                              "opens the stored part IN; plaintext to OUT (exit 1: mismatch)",
                              runOpen});
const DemoRegistrar kEnvelopeStep({50, "pattern envelope", showEnvelope});

}  // namespace
}  // namespace qzcfw
