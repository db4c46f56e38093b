// Firewall patterns come from files anyone may hand the service. No container may crash the
// reader or make it read past the image, and a whole load from the bytes on the emulated machine
// either installs the pattern (and unloads to the state before) or ends with a status and leaves
// nothing installed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/bfe/snapshot.h"
#include "emu/machine.h"
#include "entry/entry.h"
#include "fuzz_common.h"
#include "fuzz_machine.h"
#include "pattern/container.h"
#include "pattern/crypto_envelope.h"
#include "pattern/rule_pattern.h"
#include "qzwfpapi.h"
#include "rules/rules.h"

namespace {

constexpr const char* kPath = "C:\\patterns\\fuzz.ptn";

// The input as an image read whole: every part the loaders take, opened in place, stays inside it.
void ReadContainer(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return;
  std::size_t block = std::max<std::size_t>((size + 15) & ~std::size_t{15}, pattern::kHeader2Size);
  auto* image = static_cast<std::uint8_t*>(std::calloc(block, 1));
  if (size != 0) std::memcpy(image, data, size);
  const auto length = static_cast<std::uint32_t>(size);
  if (pattern::HasPatternMagic(image, length) &&
      pattern::ContainerToHostOrder(image, length, pattern::kHeader1Size) == 0) {
    const std::uint32_t count = reinterpret_cast<QZ_CFW_PATTERN_FILE_HEADER*>(image)->count;
    qzfuzz::check(pattern::kHeader1Size + std::size_t{16} * count <= size);
    for (std::uint32_t i = 0; i < count; ++i) {
      QZ_CFW_PATTERN_ENTRY entry = *pattern::PatternEntry(image, pattern::kHeader1Size, i);
      QZ_CFW_PATTERN_PART_HEADER* header = nullptr;
      std::uint8_t* body = nullptr;
      if (pattern::OpenPatternPart(image, length, entry, &header, &body) != 0) continue;
      qzfuzz::check(body + header->encryptedLength <= image + size);
      pattern::ForEachPartLine(*header, body, [](const char*) { return 0; });
    }
  }
  std::free(image);
}

// A format-1 container of the two texts, each sealed, so that the loader reaches the lines.
std::string Sealed(const std::string& macros, const std::string& rules) {
  std::vector<std::pair<std::uint16_t, std::string>> parts = {{QZ_CFW_PATTERN_ENTRY_GSS_MACROS, macros},
                                                              {QZ_CFW_PATTERN_ENTRY_GSS_RULES, rules}};
  for (auto& part : parts) part.second.resize(std::max<std::size_t>(part.second.size(), pattern::kPartMinPlainLength), '#');
  std::string image;
  qzfuzz::check(pattern::PackFormat1Container(parts, 0x50F00005, &image));
  return image;
}

// Everything a load may change.
std::string State(emu::Machine& m) {
  std::string s = emu::bfe::snapshot(m.bfe());
  for (const auto& r : m.qzwfpRules().rules()) s += std::to_string(r.type) + ":" + std::to_string(r.index) + r.text + ";";
  for (const QZ_CFW_MACRO* macro = rules::FirstMacro(); macro != nullptr; macro = macro->next) s += macro->name;
  return s;
}

void Load(const std::string& bytes) {
  auto machine = qzfuzz::StartMachine();
  machine->fs().writeFile(kPath, bytes);
  const std::string before = State(*machine);
  const std::int32_t status = qzCfwLoadPatternFile(kPath);
  std::uint32_t version = 0;
  qzfuzz::check(qzCfwGetPatternVersion(&version, nullptr) == 0);
  if (status == 0) {
    qzfuzz::check(version == 5);
    qzfuzz::check(qzCfwLoadPatternFile(nullptr) == 0);
  } else {
    qzfuzz::check(version == 0);
  }
  qzfuzz::check(State(*machine) == before);
  qzfuzz::StopMachine(*machine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 16)) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      ReadContainer(data + 1, size - 1);
      break;
    case 1:
      Load(rest);
      break;
    default: {
      // Macro text, a 0xFF byte, rule text.
      const std::size_t cut = std::min(rest.find('\xFF'), rest.size());
      Load(Sealed(rest.substr(0, cut), cut < rest.size() ? rest.substr(cut + 1) : std::string()));
      break;
    }
  }
  return 0;
}
