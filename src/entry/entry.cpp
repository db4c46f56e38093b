#include "entry/entry.h"

#include "applist/app_filter.h"
#include "channel/channel.h"
#include "channel/lifecycle.h"
#include "events/event_mgr.h"
#include "pattern/pattern_settings.h"
#include "rules/rules.h"
#include "wfp/wfp.h"

namespace entry {

void resetState() {
  channel::ResetState();
  events::ResetState();
  pattern::ResetState();
  applist::ResetAppFilterState();
  rules::ResetState();
  wfp::ResetState();
}

void attach() {
  resetState();
  channel::ProcessAttach();
}

void detach(bool terminating) { channel::ProcessDetach(terminating); }

}  // namespace entry
