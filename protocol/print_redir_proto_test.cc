// The schema is shared with the agent: these cases pin the labels that decide whether a
// start stream parses.
#include <gtest/gtest.h>

#include "protocol/printRedir.pb.h"

namespace {

PrintRedir::LinuxPrinterSetting CompleteLinuxSetting() {
  PrintRedir::LinuxPrinterSetting s;
  s.set_copies(1);
  s.set_color(true);
  s.set_duplex(PrintRedir::simple);
  s.set_orientation(PrintRedir::portrait);
  s.set_pagesize(9);
  s.set_nup(1);
  s.set_nuplayout("1x1");
  s.set_collate(false);
  s.set_reverse(false);
  s.set_pageset(PrintRedir::allSheets);
  return s;
}

TEST(PrintRedirProtoTest, StartStreamNeedsDocNameAndACompleteLinuxSetting) {
  PrintRedir::PBStartStream doc_only;
  doc_only.set_docname("report.txt");
  PrintRedir::PBStartStream parsed;
  EXPECT_TRUE(parsed.ParseFromString(doc_only.SerializeAsString()));
  EXPECT_EQ(parsed.docname(), "report.txt");

  PrintRedir::PBStartStream user_only;
  user_only.set_username("alice");
  EXPECT_FALSE(parsed.ParseFromString(user_only.SerializePartialAsString()));

  PrintRedir::PBStartStream with_setting = doc_only;
  *with_setting.mutable_linuxps() = CompleteLinuxSetting();
  EXPECT_TRUE(parsed.ParseFromString(with_setting.SerializeAsString()));
  with_setting.mutable_linuxps()->clear_pageset();
  EXPECT_FALSE(parsed.ParseFromString(with_setting.SerializePartialAsString()));
}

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
