// The readable options of an ACL or Teredo rule record, shared by `qzcfw acl add` and
// `qzcfw rule add`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command.h"
#include "qzwfpapi.h"

namespace qzcfw {

struct AclRecordOptions {
  bool teredo = false;
  std::uint32_t driverFlag = 1;
  std::string family = "any", protocol = "any", direction = "both";
  std::string local = "any", remote = "any", localPort = "any", remotePort = "any";
  std::uint32_t localTag = 0, remoteTag = 0, localPortTag = 0, remotePortTag = 0;
  std::uint32_t option1 = 0, option2 = 0, value1 = 0, value2 = 0;
  std::string label, app, hash;
};

// --family, --protocol, ... --teredo, --driver-flag (which needs --teredo); the options added,
// for a command with other forms to exclude them. An empty value is refused.
std::vector<CLI::Option*> addAclRecordOptions(CLI::App& command, AclRecordOptions& o);
// The record from the options; a bad option is a usage Failure.
void fillAclRecord(const AclRecordOptions& o, QZ_CFW_ACL_RULE& rule);
void fillTeredoRecord(const AclRecordOptions& o, QZ_CFW_TEREDO_RULE& rule);

}  // namespace qzcfw
