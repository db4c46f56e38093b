#include "channel/record_walk.h"

#include "channel/channel.h"
#include "common/endian.h"
#include "os/helpers.h"

namespace channel {
namespace {
constexpr std::size_t kMostRecords = 0x10000;
}  // namespace

std::int32_t AllocationError() {
  os::DWORD e = os::kernel().GetLastError();
  return static_cast<std::int32_t>(e != 0 ? e : os::ERROR_NOT_ENOUGH_MEMORY);
}

std::size_t CapacityAfter(std::size_t n, std::size_t capacity) {
  if (n == 1) return 10;
  if (n % capacity != 0) return 0;
  return n <= 50 ? 2 * n : n + 50;
}

std::int32_t WalkRecords(const RecordWalk& walk, void** list, bool* walked) {
  *walked = false;
  if (list == nullptr) return kInvalidArgument;
  *list = nullptr;
  auto* block = static_cast<std::uint8_t*>(os::HeapAllocZero(walk.recordSize));
  if (block == nullptr) return AllocationError();
  *list = block;
  ScopedNamedMutex mutex(walk.mutexName);
  if (!mutex.owned()) {
    os::HeapFreeBlock(block);
    *list = nullptr;
    return static_cast<std::int32_t>(mutex.status());
  }
  *walked = true;

  auto fail = [&](std::int32_t status) {
    os::HeapFreeBlock(block);
    *list = nullptr;
    return status;
  };
  std::size_t slots = 1;      // records the block holds
  std::size_t capacity = 10;  // the capacity counter of a capacity-grown walk
  std::uint16_t cursor = 0;
  for (std::size_t n = 0;;) {
    std::uint8_t in[62] = {};
    std::size_t inSize = 0;
    switch (walk.cursor) {
      case CursorInput::None: break;
      case CursorInput::U16: QzCommon::Endian::StoreLe16(in, cursor), inSize = 2; break;
      case CursorInput::U32: QzCommon::Endian::StoreLe32(in, cursor), inSize = 4; break;
      case CursorInput::Statistics62: QzCommon::Endian::StoreLe16(in, cursor), inSize = 62; break;
    }
    std::uint8_t* slot = block + n * walk.recordSize;
    std::int32_t status = qzCfwRequestChannel(walk.code, inSize ? in : nullptr, inSize, slot, walk.recordSize,
                                              walk.driverType);
    if (status != 0) return fail(status);
    ++n;
    cursor = QzCommon::Endian::LoadLe16(slot);
    if (cursor == 0) return 0;
    // A 16-bit cursor names at most 65,536 records: a walk still going after that many is a
    // driver repeating itself, and would hold the mutex for good.
    if (n >= kMostRecords) return fail(kIoFailed);

    std::size_t wanted = n + 1;
    if (walk.growth == Growth::ByCapacity) {
      std::size_t grown = CapacityAfter(n, capacity);
      if (grown != 0) capacity = grown;
      wanted = grown != 0 ? grown : slots;
    }
    if (wanted <= n) wanted = n + 1;  // never write past the block
    if (wanted > slots) {
      void* bigger = os::heap().HeapReAlloc(os::heap().GetProcessHeap(), os::HEAP_ZERO_MEMORY, block,
                                            wanted * walk.recordSize);
      if (bigger == nullptr) return fail(AllocationError());
      block = static_cast<std::uint8_t*>(bigger);
      *list = block;
      slots = wanted;
    }
  }
}

}  // namespace channel
