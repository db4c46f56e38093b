// The SHA-1 interface's error cases and their log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pattern/sha1.h"
#include "support/fixture.h"

namespace pattern {
namespace {

class Sha1Errors : public qztest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    clearLog();
  }
  // Every line is an error line of the SHA-1 unit; returns their messages.
  std::vector<std::string> errorMessages() {
    for (const std::string& line : logLines()) {
      EXPECT_NE(line.find(" !!! "), std::string::npos) << line;
      EXPECT_NE(line.find(" - sha1.cpp("), std::string::npos) << line;
    }
    return logMessages();
  }
  using Lines = std::vector<std::string>;
};

const std::uint8_t kData[3] = {'a', 'b', 'c'};

TEST_F(Sha1Errors, NullArguments) {
  SHA1Context sha;
  std::uint8_t digest[SHA1HashSize];
  struct Case {
    const char* what;
    int (*call)(SHA1Context*, std::uint8_t*);
    bool context, buffer;
    Lines lines;
  };
  auto input = [](SHA1Context* c, std::uint8_t* b) { return SHA1Input(c, b == nullptr ? nullptr : kData, 3); };
  auto result = [](SHA1Context* c, std::uint8_t* b) { return SHA1Result(c, b); };
  const Case cases[] = {
      {"input, null context", input, false, true, {"context = NULL"}},
      {"input, null data", input, true, false, {"message_aigest = NULL"}},
      {"input, both null", input, false, false, {"context = NULL", "message_aigest = NULL"}},
      {"result, null context", result, false, true, {"context = NULL"}},
      {"result, null digest", result, true, false, {"Message_Digest = NULL"}},
      {"result, both null", result, false, false, {"context = NULL", "Message_Digest = NULL"}},
  };
  for (const Case& c : cases) {
    clearLog();
    EXPECT_EQ(c.call(c.context ? &sha : nullptr, c.buffer ? digest : nullptr), shaNull) << c.what;
    EXPECT_EQ(errorMessages(), c.lines) << c.what;
  }
  // The good context took no harm.
  EXPECT_EQ(sha.Corrupted, 0);
  EXPECT_EQ(sha.Computed, 0);
}

TEST_F(Sha1Errors, EmptyInputSucceedsBeforeAnyCheck) {
  EXPECT_EQ(SHA1Input(nullptr, nullptr, 0), shaSuccess);
  SHA1Context sha;
  std::uint8_t digest[SHA1HashSize];
  ASSERT_EQ(SHA1Result(&sha, digest), shaSuccess);
  EXPECT_EQ(SHA1Input(&sha, kData, 0), shaSuccess) << "even after the result";
  EXPECT_EQ(sha.Corrupted, 0);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(Sha1Errors, InputAfterTheResultPoisonsTheContext) {
  SHA1Context sha;
  std::uint8_t digest[SHA1HashSize];
  ASSERT_EQ(SHA1Input(&sha, kData, 3), shaSuccess);
  ASSERT_EQ(SHA1Result(&sha, digest), shaSuccess);
  EXPECT_EQ(SHA1Input(&sha, kData, 3), shaStateError);
  EXPECT_EQ(sha.Corrupted, shaStateError);
  EXPECT_EQ(errorMessages(), Lines{"context->Computed != 0"});

  clearLog();
  EXPECT_EQ(SHA1Result(&sha, digest), shaStateError);
  EXPECT_EQ(errorMessages(), Lines{"context->Corrupted != 0"});

  // Reset clears the poison.
  clearLog();
  ASSERT_EQ(SHA1Reset(&sha), shaSuccess);
  EXPECT_EQ(SHA1Input(&sha, kData, 3), shaSuccess);
  EXPECT_EQ(SHA1Result(&sha, digest), shaSuccess);
  EXPECT_TRUE(logLines().empty());
}

// 2^64 - 1 bits is the limit: the byte that would reach 2^64 poisons the context with code 1.
TEST_F(Sha1Errors, MessageLongerThan2To64BitsIsReportedFromThenOn) {
  SHA1Context sha;
  sha.Length_High = 0xFFFFFFFF;
  sha.Length_Low = 0xFFFFFFE8;  // three bytes below 2^64 bits
  EXPECT_EQ(SHA1Input(&sha, kData, 2), shaSuccess);
  EXPECT_EQ(sha.Length_Low, 0xFFFFFFF8u);
  EXPECT_EQ(sha.Corrupted, 0);
  EXPECT_EQ(SHA1Input(&sha, kData, 1), 1) << "the overflowing input itself reports it";
  EXPECT_EQ(sha.Corrupted, 1);
  EXPECT_TRUE(logLines().empty());

  std::uint8_t digest[SHA1HashSize];
  EXPECT_EQ(SHA1Input(&sha, kData, 1), 1);
  EXPECT_EQ(SHA1Result(&sha, digest), 1);
  EXPECT_EQ(errorMessages(), (Lines{"context->Corrupted != 0", "context->Corrupted != 0"}));
}

}  // namespace
}  // namespace pattern
