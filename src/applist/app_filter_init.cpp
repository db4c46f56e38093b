// The application filter's initialisation step.
#include "common/debug_log.h"
#include "applist/app_filter.h"

namespace applist {

std::int32_t qzCfwAppFilterApiInitialize() {
  QZ_TRACEW(DBG_LEVEL_TRACE, u"qzCfwAppFilterApiInitialize [Enter]");
  std::int32_t status = 0;
  QZ_TRACEW(DBG_LEVEL_TRACE, u"qzCfwAppFilterApiInitialize [Leave] (0x%08x)", static_cast<unsigned>(status));
  return status;
}

}  // namespace applist
