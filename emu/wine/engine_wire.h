// The engine calls of the test-only fwpuclnt.dll (fwpuclnt.cpp) as requests to the Wine-hosted
// engine's device, \\.\QzEmuEngine: one request code per call, a fixed call record and the
// records the call takes or returns, each laid out in one block with its pointers as offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "emu/bfe/pack.h"
#include "emu/wine/control.h"
#include "os/fwp.h"

namespace qzwine::engine {

inline constexpr const char* kEnginePath = "\\\\.\\QzEmuEngine";

enum class Op : std::uint32_t {
  EngineOpen, EngineClose, TransactionBegin, TransactionCommit, TransactionAbort,
  ProviderAdd, ProviderGetByKey, ProviderDeleteByKey,
  SubLayerAdd, SubLayerGetByKey, SubLayerDeleteByKey,
  CalloutAdd, CalloutGetByKey, CalloutDeleteByKey,
  FilterAdd, FilterDeleteById, FilterDeleteByKey, FilterGetById, FilterGetByKey,
  FilterCreateEnumHandle, FilterEnum, FilterDestroyEnumHandle,
  Count
};
constexpr std::uint32_t requestCode(Op op) { return controlCode(0xA00 + static_cast<std::uint32_t>(op)); }
// The operation of a request code, or none.
std::optional<Op> opOf(std::uint32_t code);

#pragma pack(push, 1)
// In front of every request; the call's record, when it takes one, follows.
struct Call {
  std::uint64_t engine;
  std::uint64_t handle;  // an enumeration handle
  std::uint64_t number;  // transaction flags, a filter id, the entries requested
  os::GUID key;
};
// In front of every reply; the records the call returns follow.
struct Result {
  std::uint32_t status;
  std::uint32_t reserved;
  std::uint64_t value;  // an engine or enumeration handle, an object id, the entries returned
};
#pragma pack(pop)
static_assert(sizeof(Call) == 40 && offsetof(Call, key) == 24);
static_assert(sizeof(Result) == 16 && offsetof(Result, value) == 8);

// The reply buffer a client offers; an enumeration returns what fits.
inline constexpr std::uint32_t kReplyCapacity = 256 * 1024;

// A record and what it points to as one block: [size][pointer count][pointer offsets][block],
// each pointer in the block holding the offset of its target. The pointers are found by laying
// the record out at two addresses: the words that differ.
std::string flatten(const std::function<void(emu::bfe::Packer&)>& lay);
template <class T>
std::string flattenRecord(const T& record) {
  return flatten([&](emu::bfe::Packer& p) {
    T* at = p.alloc<T>();
    T copy = emu::bfe::pack(p, record);
    if (at != nullptr) *at = copy;
  });
}
// An array of `count` filter pointers at the block's start, each filter behind it.
std::string flattenFilters(os::FWPM_FILTER0* const* filters, std::uint32_t count);
// The block of a flattened record in memory from `allocate(bytes)`, its pointers made absolute;
// null when `wire` is not a well-formed flattened record.
void* inflate(std::string_view wire, void* (*allocate)(std::size_t));

}  // namespace qzwine::engine
