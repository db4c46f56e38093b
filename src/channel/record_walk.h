// Record lists fetched from a driver one record per request: each record's first 16 bits are
// the cursor of the next one, 0 in the last. Shared by the status queries and the dump walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/os.h"

namespace channel {

enum class CursorInput {
  None,          // no input payload
  U16,           // the cursor as 16 bits
  U32,           // the cursor zero-extended to 32 bits
  Statistics62,  // the cursor followed by 60 zero bytes
};

enum class Growth {
  OneRecord,   // one more record per request
  ByCapacity,  // 1, 10, 20, 40, 80, 130, 180, ... records
};

struct RecordWalk {
  std::uint32_t code;
  std::uint32_t driverType;
  std::size_t recordSize;
  CursorInput cursor;
  const char* mutexName;
  Growth growth;
};

// Walks from cursor 0 to the record whose cursor is 0 under the walk's named mutex and stores
// the heap block in *list (null on every failure). `walked` tells whether the mutex was held,
// i.e. whether the caller logs its closing line.
std::int32_t WalkRecords(const RecordWalk& walk, void** list, bool* walked);

// Block capacity, in records, after record n of a capacity-grown walk; 0 when it stays.
std::size_t CapacityAfter(std::size_t n, std::size_t capacity);

// The system's last error after a failed allocation, never 0.
std::int32_t AllocationError();

}  // namespace channel
