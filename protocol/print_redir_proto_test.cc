// The schema is shared with the agent; the start-stream parse rules are exercised through
// the client's parsers (client/transport/print_redir_messages_test.cc).
#include <gtest/gtest.h>

#include "protocol/printRedir.pb.h"

namespace {

TEST(PrintRedirProtoTest, EmptyPayloadIsAPdfMetaWithEveryFieldAbsent) {
  PrintRedir::PDFMeta meta;
  ASSERT_TRUE(meta.ParseFromString(std::string()));
  EXPECT_FALSE(meta.has_docname());
  EXPECT_FALSE(meta.has_orientation());
  EXPECT_FALSE(meta.has_duplex());
  EXPECT_EQ(meta.orientation(), PrintRedir::portrait);
  EXPECT_EQ(meta.duplex(), PrintRedir::simple);  // an unset enum reads as its first value
}

}  // namespace
