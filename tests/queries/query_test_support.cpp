#include "query_test_support.h"

namespace qztest {

void QueryTest::SetUp() {
  LibraryTest::SetUp();
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  machine().qzwfp().clearJournal();
  machine().journal().clear();
  clearLog();
}

void QueryTest::TearDown() {
  while (events::gInitCount.load() > 0) qzCfwChannelFinalize();
  LibraryTest::TearDown();
}

void QueryTest::useLwf(emu::drivers::Qzlwf::Responder responder) {
  machine().qzlwf().respond(std::move(responder));
  channel::NoTdiLwf = 0;
  ASSERT_EQ(channel::qzCfwOpenChannel(), 0);
}

void QueryTest::useLwf(std::map<std::uint32_t, Answer> answers) {
  useLwf([answers](std::uint32_t code, const std::string&) {
    auto it = answers.find(code);
    return it == answers.end() ? Answer{0, std::string(64, '\0')} : it->second;
  });
}

std::vector<std::uint32_t> QueryTest::wfpCodes() {
  std::vector<std::uint32_t> codes;
  for (const auto& f : machine().qzwfp().frames()) codes.push_back(f.code);
  return codes;
}

std::vector<std::string> QueryTest::wfpPayloads(std::uint32_t code) {
  std::vector<std::string> payloads;
  for (const auto& f : machine().qzwfp().frames(code)) payloads.push_back(f.payload);
  return payloads;
}

void QueryTest::setDisableFlag(std::uint32_t value) {
  machine().registry().setDword(channel::kPfwKey, "DisableFlag", value);
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  machine().qzwfp().clearJournal();
  clearLog();
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  QzCommon::Endian::StoreLe32(s.data(), v);
  return s;
}

std::string le16(std::uint16_t v) {
  std::string s(2, '\0');
  QzCommon::Endian::StoreLe16(s.data(), v);
  return s;
}

}  // namespace qztest
