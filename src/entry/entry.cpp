#include "entry/entry.h"

#include "channel/channel.h"
#include "channel/lifecycle.h"
#include "events/event_mgr.h"

namespace entry {

void resetState() {
  channel::ResetState();
  events::ResetState();
}

void attach() {
  resetState();
  channel::ProcessAttach();
}

void detach() { channel::ProcessDetach(); }

}  // namespace entry
