#include "os/win32/win32.h"

#include "os/win32/backend.h"

namespace os::win32 {

Platform platform(HMODULE self) {
  Platform p;
  p.devices = &devices();
  p.registry = &registry();
  p.profile = &profile();
  p.kernel = &kernel();
  p.files = &files();
  p.system = &system();
  p.modules = &modules();
  p.heap = &heap();
  p.engine = &engine();
  p.self = self;
  return p;
}

}  // namespace os::win32
