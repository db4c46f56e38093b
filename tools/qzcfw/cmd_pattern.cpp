// `qzcfw pattern seal` / `qzcfw pattern open`: one part in the envelope of the pattern files, as
// stored there (24-byte header with big-endian lengths, then the encrypted body).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pattern/crypto_envelope.h"
#include "pattern/pattern_settings.h"
#include "hex.h"
#include "tool_machine.h"

namespace qzcfw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A part holds less than 256 MiB; its stored form adds the header.
constexpr std::uintmax_t kPartFileMax = (256u << 20) + sizeof(QZ_CFW_PATTERN_PART_HEADER);

struct Options {
  std::string machine;
  bool json = false;
  std::string iv, select;
  std::string in, out;
};

struct Invocation {
  pattern::PatternKeys keys;
  Bytes input;  // the bytes of IN
};

// The machine's key settings, which the options override; the machine's log shows a malformed
// setting.
pattern::PatternKeys keysOf(const Options& o) {
  std::uint8_t iv[16];
  std::int32_t select[16];
  if (!o.iv.empty() && !pattern::ParsePatternKeyBlockIv(o.iv, iv))
    throw Failure(kExitUsage, "--iv takes exactly 32 hexadecimal digits");
  if (!o.select.empty() && !pattern::ParsePatternKeySelectList(o.select, select))
    throw Failure(kExitUsage, "--select takes 16 distinct positions from 0 to 31, comma-separated");
  pattern::PatternKeys keys;
  onMachine(o.machine, [&](emu::Machine& machine) {
    const std::size_t before = machine.bridge().lines().size();
    keys = pattern::ReadPatternKeys();
    const std::vector<std::string> lines = machine.bridge().linesUtf8();
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].find("[ReadPatternKeys]") != std::string::npos) std::fprintf(stderr, "qzcfw: %s", lines[i].c_str());
    return kExitDone;
  });
  if (!o.iv.empty()) std::memcpy(keys.blockIv, iv, sizeof iv);
  if (!o.select.empty()) std::memcpy(keys.select, select, sizeof select);
  return keys;
}

Invocation prepare(const Options& o) {
  Invocation inv;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(o.in, ec);
  if (!ec && size > kPartFileMax)
    throw Failure(kExitFailed, o.in + " has " + std::to_string(size) + " bytes; a part holds less than 256 MiB");
  const std::string bytes = readInputFile(o.in);
  inv.input.assign(bytes.begin(), bytes.end());
  inv.keys = keysOf(o);
  return inv;
}

void report(const Options& o, const nlohmann::json& j, const std::string& text) {
  if (o.json) printJson(j);
  else std::printf("%s\n", text.c_str());
}

int runSeal(const Options& o) {
  Invocation inv = prepare(o);
  const std::size_t plainSize = inv.input.size();
  if (plainSize < pattern::kPartMinPlainLength)
    throw Failure(kExitFailed, o.in + " has " + std::to_string(plainSize) + " bytes; a part holds 17 bytes or more");
  Bytes& body = inv.input;
  body.resize((plainSize + 15) / 16 * 16, 0);
  QZ_CFW_PATTERN_PART_HEADER header{};
  const std::int32_t rc = pattern::EncryptPatternPart(&header, body.data(), body.size(), static_cast<std::uint32_t>(plainSize), inv.keys);
  if (rc != pattern::kPartOk)
    throw Failure(kExitFailed, "sealing failed (" + std::to_string(rc) + ")" +
                                   (rc == pattern::kPartSealFailed ? ": parts of 256 MiB or more cannot be sealed" : ""));
  const std::uint32_t encrypted = header.encryptedLength;
  pattern::PartHeaderToFileOrder(header);
  std::string stored(reinterpret_cast<const char*>(&header), sizeof header);
  stored.append(reinterpret_cast<const char*>(body.data()), encrypted);
  writeOutputFile(o.out, stored);
  report(o, {{"in", o.in}, {"out", o.out}, {"plainLength", plainSize}, {"headerBytes", sizeof header}, {"encryptedLength", encrypted}},
         "sealed " + std::to_string(plainSize) + " bytes of " + o.in + " into " + o.out + ": " +
             std::to_string(sizeof header) + "-byte header, " + std::to_string(encrypted) + "-byte body");
  return kExitDone;
}

int runOpen(const Options& o) {
  Invocation inv = prepare(o);
  Bytes& part = inv.input;
  QZ_CFW_PATTERN_PART_HEADER header{};
  if (part.size() < sizeof header) throw Failure(kExitFailed, o.in + " is shorter than a part header");
  std::memcpy(&header, part.data(), sizeof header);
  pattern::PartHeaderToHostOrder(header);
  std::uint8_t* body = part.data() + sizeof header;
  const std::size_t bodySize = part.size() - sizeof header;
  const std::int32_t rc = pattern::DecryptPatternPart(&header, body, bodySize, inv.keys);
  switch (rc) {
    case pattern::kPartOk:
      break;
    case pattern::kPartDigestMismatch:
      throw Failure(kExitFailed, "digest mismatch: the part is damaged or was sealed under other key settings");
    case pattern::kPartRefused:
      throw Failure(kExitFailed, "not a sealed part (encrypted length " + std::to_string(header.encryptedLength) +
                                     ", plain length " + std::to_string(header.plainLength) + ", " +
                                     std::to_string(bodySize) + " body bytes)");
    default:
      throw Failure(kExitFailed, "opening failed (" + std::to_string(rc) + ")" +
                                     (rc == pattern::kPartOpenFailed ? ": parts of 256 MiB or more cannot be opened" : ""));
  }
  writeOutputFile(o.out, std::string(reinterpret_cast<const char*>(body), header.plainLength));
  report(o, {{"in", o.in}, {"out", o.out}, {"plainLength", header.plainLength}, {"encryptedLength", header.encryptedLength}},
         "opened " + o.in + ": " + std::to_string(header.plainLength) + " bytes of plaintext written to " + o.out);
  return kExitDone;
}

void addPartCommand(CLI::App& root, const char* words, const char* help, int (*run)(const Options&), const char* in,
                    const char* out) {
  auto o = std::make_shared<Options>();
  CLI::App& c = addCommand(root, words, help, [o, run] { return run(*o); });
  addMachineOption(c, o->machine);
  addJsonFlag(c, o->json);
  c.add_option("--iv", o->iv, "the key block IV: 32 hexadecimal digits (default: the machine's setting)")->type_name("HEX");
  c.add_option("--select", o->select, "the key block positions: 16 distinct numbers 0-31, comma-separated")->type_name("N,N,...");
  c.add_option("IN", o->in, in)->required();
  c.add_option("OUT", o->out, out)->required();
}

void define(CLI::App& root) {
  addGroup(root, "pattern", "sealed parts of the pattern files");
  addPartCommand(root, "pattern seal", "seals a file of 17 bytes or more into a stored part", runSeal, "the plain file",
                 "the stored part to write (whole or not at all)");
  addPartCommand(root, "pattern open", "opens a stored part (exit 1: damaged or other keys, nothing written)", runOpen,
                 "the stored part", "the plain file to write (whole or not at all)");
}

const CommandRegistrar kPattern(define);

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

const DemoRegistrar kEnvelopeStep({60, "pattern envelope", showEnvelope});

}  // namespace
}  // namespace qzcfw
