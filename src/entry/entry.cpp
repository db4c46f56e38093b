#include "entry/entry.h"

#include "channel/channel.h"
#include "channel/lifecycle.h"
#include "events/event_mgr.h"
#include "rules/rules.h"

namespace entry {

void resetState() {
  channel::ResetState();
  events::ResetState();
  rules::ResetState();
}

void attach() {
  resetState();
  channel::ProcessAttach();
}

void detach() { channel::ProcessDetach(); }

}  // namespace entry
