// qzHash.dll: the library only requires that it loads and exports qzCfwGetHashValue; it never
// calls the export. This one checks its arguments and reports success.
#include <cstdint>

extern "C" std::int32_t qzCfwGetHashValue(const void* data, std::uint32_t size, void* hash) {
  if ((data == nullptr && size != 0) || hash == nullptr) return -22;
  return 0;
}
