// What the callout driver reads from a filter's provider data, in the driver's own layouts: the
// context of an ACL or Teredo filter and the request of a GSS filter. Bytes the driver does not
// read stay unnamed; multi-byte fields are little-endian (read them through wire.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu::drivers {

inline constexpr std::uint32_t kContextFamilyV4 = 2;  // AF_INET; IPv6 ranges hold 23
inline constexpr std::uint8_t kContextAddrAny = 1, kContextAddrTagged = 6;
inline constexpr std::uint16_t kPassInbound = 0, kPassOutbound = 1;

#pragma pack(push, 1)
struct ContextRange {
  std::uint8_t tag[4];
  std::uint8_t lowFamily[4];
  std::uint8_t low[16];
  std::uint8_t highFamily[4];
  std::uint8_t high[16];
};

struct ContextPort {
  std::uint8_t tag[4];
  std::uint8_t low[2];
  std::uint8_t high[2];
};

struct FilterContext {
  std::uint8_t ruleSet[2];
  std::uint8_t ruleIndex[2];
  std::uint8_t ruleFields[9];  // direction, family, protocol
  std::uint8_t srcAddrKind;
  std::uint8_t srcAddrTag;
  std::uint8_t dstAddrKind;
  std::uint8_t dstAddrTag;
  std::uint8_t portKinds[8];
  std::uint8_t srcPortAny;
  std::uint8_t dstPortAny;
  std::uint8_t ruleOptions[71];  // options, values, label, the path-without-hash flag
  ContextRange srcRange;
  ContextRange dstRange;
  ContextPort srcPort;
  ContextPort dstPort;
  std::uint8_t application[21];  // hash and the has-path flag
  std::uint8_t filterNumber[2];
  std::uint8_t directionPass[2];
  std::uint8_t appPath[522];
};

struct GssFilterRequest {
  std::uint8_t ruleSet[4];
  std::uint8_t ruleIndex[4];
  std::uint8_t ruleType[4];
  char text[2304];
  std::uint8_t direction[2];
  std::uint8_t filterNumber[2];
  std::uint8_t rule[224];
};
#pragma pack(pop)

static_assert(sizeof(ContextRange) == 44);
static_assert(offsetof(ContextRange, lowFamily) == 4 && offsetof(ContextRange, low) == 8);
static_assert(offsetof(ContextRange, highFamily) == 24 && offsetof(ContextRange, high) == 28);
static_assert(sizeof(ContextPort) == 8 && offsetof(ContextPort, low) == 4 && offsetof(ContextPort, high) == 6);
static_assert(sizeof(FilterContext) == 749);
static_assert(offsetof(FilterContext, srcAddrKind) == 13 && offsetof(FilterContext, dstAddrKind) == 15);
static_assert(offsetof(FilterContext, srcPortAny) == 25 && offsetof(FilterContext, dstPortAny) == 26);
static_assert(offsetof(FilterContext, srcRange) == 98 && offsetof(FilterContext, dstRange) == 142);
static_assert(offsetof(FilterContext, srcPort) == 186 && offsetof(FilterContext, dstPort) == 194);
static_assert(offsetof(FilterContext, filterNumber) == 223 && offsetof(FilterContext, directionPass) == 225);
static_assert(offsetof(FilterContext, appPath) == 227);
static_assert(sizeof(GssFilterRequest) == 2544);
static_assert(offsetof(GssFilterRequest, text) == 12 && offsetof(GssFilterRequest, direction) == 2316);
static_assert(offsetof(GssFilterRequest, filterNumber) == 2318 && offsetof(GssFilterRequest, rule) == 2320);

}  // namespace emu::drivers
