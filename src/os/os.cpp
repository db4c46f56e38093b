#include "os/os.h"

#include <atomic>
#include <cstdlib>

namespace os {
namespace {
std::atomic<const Platform*> g_platform{nullptr};
}

void install(const Platform* platform) { g_platform.store(platform, std::memory_order_release); }

bool installed() { return g_platform.load(std::memory_order_acquire) != nullptr; }

const Platform& platform() {
  const Platform* p = g_platform.load(std::memory_order_acquire);
  if (p == nullptr) std::abort();  // a library call before attach: a programming error
  return *p;
}

}  // namespace os
