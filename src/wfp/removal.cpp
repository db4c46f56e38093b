// Deleting one filter by its identifier, each deletion in a transaction of its own.
#include "common/debug_log.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

FilterDeletion DeleteFilterById(UINT64 id) {
  EngineSession session;
  if (!session.open()) return FilterDeletion::Failed;  // nothing deleted
  const DWORD status = engine().FwpmFilterDeleteById0(session.handle(), id);
  if (status != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "qzwfpapi.dll - del filter (ID=%lld) failed, FwpmFilterDeleteById0() return %d (0x%x)\n",
             static_cast<long long>(id), static_cast<int>(status), status);
    session.fail();
  }
  const DWORD end = session.end();
  if (status == FWP_E_FILTER_NOT_FOUND) return FilterDeletion::Gone;
  if (status != 0 || end != 0) return FilterDeletion::Failed;  // a failed commit deleted nothing
  return FilterDeletion::Deleted;
}

int DeleteWfpFilterById(UINT64 id) { return DeleteFilterById(id) == FilterDeletion::Deleted ? 1 : 0; }

}  // namespace wfp
