// The library initialised on a fresh machine, with a stand-in for the LWF driver for the paths
// that only run while NoTdiLwf is 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel.h"
#include "common/endian.h"
#include "events/event_mgr.h"
#include "qzwfpapi.h"
#include "support/fixture.h"

namespace qztest {

class QueryTest : public LibraryTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the LWF device as if NoTdiLwf were 0 and answers its framed requests from a table
  // by code (status 0 with zeros of the size when a code is missing).
  using Answer = std::pair<std::int32_t, std::string>;
  void useLwf(std::map<std::uint32_t, Answer> answers);
  void useLwf(emu::drivers::Qzlwf::Responder responder);
  std::vector<std::uint32_t> lwfCodes() { return machine().qzlwf().codes(); }
  std::vector<std::uint32_t> wfpCodes();
  std::vector<std::string> wfpPayloads(std::uint32_t code);
  std::size_t liveBlocks() { return machine().heap().liveBlocks(); }
  // Re-reads DisableFlag through a nested initialisation.
  void setDisableFlag(std::uint32_t value);
};

std::string le32(std::uint32_t v);
std::string le16(std::uint16_t v);

}  // namespace qztest
