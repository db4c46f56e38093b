// The files and settings the library reads are outside input: the GSS exception pattern and the
// plain text its save keeps aside, pattern files whose version or newness is asked for (both
// kinds) and a file's version resource, application-list files loaded into the driver, QzPfw.ini
// and the registry values it reads. Each comes from the fuzz input on a fresh machine; nothing may crash or read past what
// was read, and after each run the emulated heap and handles are as before it.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "emu/machine.h"
#include "entry/entry.h"
#include "events/event_mgr.h"
#include "fuzz_common.h"
#include "applist/applist.h"
#include "pattern/crypto_envelope.h"
#include "pattern/pattern_settings.h"
#include "qzwfpapi.h"

namespace {

constexpr const char* kFolder = "C:\\patterns\\";
constexpr const char* kPfwKey = "SOFTWARE\\Vestrix\\KPL\\PFW";

// The input cut at 0xFF 0xFE into at most `n` pieces.
std::vector<std::string> pieces(const std::string& input, std::size_t n) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() + 1 < n) {
    std::size_t cut = input.find("\xFF\xFE", start);
    if (cut == std::string::npos) break;
    out.push_back(input.substr(start, cut - start));
    start = cut + 2;
  }
  out.push_back(input.substr(start));
  return out;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && at + i < s.size(); ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

void exceptionPattern(emu::Machine& m, const std::string& input) {
  const std::string folder = m.identity().hostFolder();
  const auto parts = pieces(input, 2);
  m.fs().writeFile(folder + "qzgssxcpt.ptn", parts[0]);
  if (parts.size() > 1) m.fs().writeFile(folder + "qzgssxcpt.tmp", parts[1]);
  qzCfwLoadGssExceptFile("restore");
  qzCfwLoadGssExceptFile(nullptr);
  qzCfwInternalDelRuleRangeEx(1, 1, 0xFFFF, QZ_CFW_RULE_TYPE_GSS);
}

void versions(emu::Machine& m, const std::string& input) {
  const auto parts = pieces(input, 3);
  for (std::size_t i = 0; i < parts.size(); ++i)
    m.fs().writeFile(std::string(kFolder) + "p" + std::to_string(i) + ".ptn", parts[i]);
  const std::string first = std::string(kFolder) + "p0.ptn";
  std::uint32_t version = 0;
  qzCfwGetPatternVersion(&version, first.c_str());
  qzCfwAppListGetPatternVer(&version, first.c_str());
  GetPatternFileVersion(first.c_str(), &version);
  std::uint32_t major = 0, minor = 0, build = 0;
  qzCfwGetDriverVersion(&major, &minor, &build, first.c_str());  // the file's version resource
  char newest[260];
  qzCfwGetLastPatternFile("C:\\patterns", "*.ptn", newest, sizeof newest);
  qzCfwAppListGetLastPatternFile("C:\\patterns", "*.ptn", newest, sizeof newest);
  qzCfwAppListGetLastPatternFile("C:\\patterns", "*.ptn", newest, 8);  // a path that does not fit
}

void lists(emu::Machine& m, const std::string& input) {
  const auto parts = pieces(input, 3);
  const std::string common = std::string(kFolder) + "common.ptn";
  m.fs().writeFile(common, parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i)
    m.fs().writeFile(std::string(kFolder) + "oem" + std::to_string(i) + ".ptn", parts[i]);
  qzCfwAppListLoadPatternFile(common.c_str());
  qzCfwAppListLoadPatternFileEx(common.c_str(), kFolder);
  qzCfwAppListAllDelete();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 16)) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto machine = std::make_unique<emu::Machine>();
  machine->installProduct();
  if (data[0] % 4 == 3) {
    // The settings: the INI text, then the registry values, each from its own piece.
    const auto parts = pieces(input, 3);
    machine->fs().writeFile(machine->identity().hostFolder() + "QzPfw.ini", parts[0]);
    const std::string values = parts.size() > 1 ? parts[1] : std::string();
    std::size_t at = 0;
    for (const char* name : {"NoTdi", "DisableFlag", "txnWaitTimeoutInMSec", "txnTimeoutRetry", "DisableACL",
                             applist::kAppListKindValue, "EnableGssPassMode", "EnableStealthMode"}) {
      const std::uint32_t type = static_cast<unsigned char>(values.size() > at ? values[at] : 4) % 5;
      machine->registry().setValue(kPfwKey, name, type == 0 ? 4 : type, values.substr(std::min(at + 1, values.size()), 4));
      at += 5;
    }
    // The pattern keys as they are kept (the IV as hex text, the selection as 16 bytes), their
    // type from the piece's first byte, so that the parsers behind the type checks are reached.
    const std::string keys = parts.size() > 2 ? parts[2] : std::string();
    const bool keptTypes = keys.empty() || keys[0] % 4 != 0;
    machine->registry().setValue(pattern::kPatternSettingsKey, pattern::kPatternKeyBlockIvValue,
                                 keptTypes ? os::REG_SZ : os::REG_BINARY, keys.substr(std::min<std::size_t>(1, keys.size()), 33));
    machine->registry().setValue(pattern::kPatternSettingsKey, pattern::kPatternKeySelectValue,
                                 keptTypes ? os::REG_BINARY : os::REG_DWORD, keys.substr(std::min<std::size_t>(34, keys.size()), 16));
    machine->registry().setDword("SOFTWARE\\Vestrix\\KPL\\QzProxy", "ProxyPort", le32(keys, 50));
  }
  machine->install();
  entry::attach();
  const std::size_t heap = machine->heap().liveBlocks(), handles = machine->kernel().openHandles();
  if (qzCfwChannelInitialize() == 0) {
    switch (data[0] % 4) {
      case 0: exceptionPattern(*machine, input); break;
      case 1: versions(*machine, input); break;
      case 2: lists(*machine, input); break;
      default: {
        qzCfwEnableFW();
        qzCfwDisableFW();
        QZ_CFW_PATTERN_PART_HEADER header{};
        std::uint8_t part[64] = {};
        std::memcpy(part, "sealed under the keys the settings gave", 39);
        if (pattern::EncryptPatternPart(&header, part, sizeof part, 39) == pattern::kPartOk)
          qzfuzz::check(pattern::DecryptPatternPart(&header, part, sizeof part) == pattern::kPartOk);
        break;
      }
    }
  }
  while (events::gInitCount.load() > 0) qzCfwChannelFinalize();
  qzfuzz::check(machine->heap().liveBlocks() == heap);
  qzfuzz::check(machine->kernel().openHandles() == handles);
  entry::detach();
  machine->uninstall();
  return 0;
}
