/*
 * Checks that IppPpdWriter's text opens in libcups's own PPD reader and says what the attributes
 * report. Opened writes the text to a file in a temporary directory, opens it with ppdOpenFile and
 * answers questions about options, defaults and attributes. Everything() builds a printer that
 * reports every attribute, and each test compares the reader's view with the input. The table test
 * feeds empty, minimal and malformed input and requires only that the PPD opens and keeps to what
 * was reported.
 */
#include "client/printer/ipp_ppd_writer.h"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/printer/printer_test_util.h"

// libcups marks the PPD functions deprecated; they are how a PPD consumer reads one.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using printer_test::TempDir;
using printer_test::WriteFile;
using Resolution = IppPrinterAttributes::Resolution;

// A written PPD as libcups reads it; error() says why it did not open.
class Opened {
 public:
  // ppdOpenFile reads only from a path, so the text goes through a file. On failure the status and
  // line from ppdLastError are kept, so a failed assertion points at the offending PPD line.
  explicit Opened(const std::string& text) {
    std::string path = dir_ / "t.ppd";
    WriteFile(path, text);
    ppd_ = ppdOpenFile(path.c_str());
    if (ppd_ == nullptr) {
      int line = 0;
      ppd_status_t status = ppdLastError(&line);
      error_ = std::string(ppdErrorString(status)) + " at line " + std::to_string(line);
    }
  }
  // ppd_ stays null when opening failed, so only an opened file is closed.
  ~Opened() {
    if (ppd_ != nullptr) ppdClose(ppd_);
  }
  ppd_file_t* get() const { return ppd_; }
  const std::string& error() const { return error_; }
  // Choice names in the order the PPD lists them; an absent option gives an empty vector, which
  // the "nothing reported" case expects.
  std::vector<std::string> Choices(const char* keyword) const {
    std::vector<std::string> names;
    ppd_option_t* option = ppdFindOption(ppd_, keyword);
    for (int i = 0; option != nullptr && i < option->num_choices; ++i) {
      names.push_back(option->choices[i].choice);
    }
    return names;
  }
  // "(none)" stands for an absent option, so a missing PageSize can be compared like a default.
  std::string Default(const char* keyword) const {
    ppd_option_t* option = ppdFindOption(ppd_, keyword);
    return option != nullptr ? option->defchoice : "(none)";
  }
  // The first attribute with this keyword; "(none)" when it is missing or has no value.
  std::string Attr(const char* keyword) const {
    ppd_attr_t* attr = ppdFindAttr(ppd_, keyword, nullptr);
    return attr != nullptr && attr->value != nullptr ? attr->value : "(none)";
  }

 private:
  TempDir dir_;
  ppd_file_t* ppd_ = nullptr;
  std::string error_;
};

// Two custom range entries are included so the PageSize check shows that they are dropped. Margins
// are in hundredths of a millimetre: 423 is 4.23 mm, 4.23 / 25.4 * 72 ≈ 11.99 pt; 635 is 6.35 mm,
// exactly 18 pt.
IppPrinterAttributes Everything() {
  IppPrinterAttributes a;
  a.make_and_model = "Acme LaserWriter 9000";
  a.color_supported = true;
  a.color_modes = {"monochrome", "color", "auto"};
  a.color_mode_default = "color";
  a.media = {"na_letter_8.5x11in", "iso_a4_210x297mm", "na_legal_8.5x14in",
             "custom_min_3x5in", "custom_max_8.5x14in", "oe_photo-l_3.5x5in", "om_odd_123x45mm"};
  a.media_default = "iso_a4_210x297mm";
  a.sides = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  a.sides_default = "two-sided-long-edge";
  a.resolutions = {{300, 300}, {600, 600}, {1200, 600}};
  a.resolution_default = Resolution{600, 600};
  a.document_formats = {"application/pdf", "image/pwg-raster", "image/urf"};
  a.margin_bottom = a.margin_top = 423;  // 1/6 inch
  a.margin_left = a.margin_right = 635;  // 1/4 inch
  return a;
}

// Every option states exactly the reported values, in their order, with their defaults.
TEST(IppPpdWriterTest, OptionsMatchTheAttributesOneForOne) {
  Opened ppd(IppPpdWriter::Write(Everything()));
  ASSERT_NE(ppd.get(), nullptr) << ppd.error();
  EXPECT_EQ(ppd.Attr("Manufacturer"), "Acme");
  EXPECT_EQ(ppd.Attr("ModelName"), "Acme LaserWriter 9000");
  EXPECT_EQ(ppd.Attr("NickName"), "Acme LaserWriter 9000");
  EXPECT_EQ(ppd.get()->color_device, 1);
  // Custom size ranges are no sizes; the rest, in order.
  EXPECT_EQ(ppd.Choices("PageSize"),
            (std::vector<std::string>{"Letter", "A4", "Legal", "3.5x5", "123x45mm"}));
  EXPECT_EQ(ppd.Choices("PageRegion"), ppd.Choices("PageSize"));
  EXPECT_EQ(ppd.Default("PageSize"), "A4");
  // A4 is 210 x 297 mm, so 595.28 x 841.89 pt. The imageable area is the page less the margins:
  // left 18, bottom 11.99, right 595.28 - 18, top 841.89 - 11.99.
  ppd_size_t* a4 = ppdPageSize(ppd.get(), "A4");
  ASSERT_NE(a4, nullptr);
  EXPECT_NEAR(a4->width, 595.28, 0.01);
  EXPECT_NEAR(a4->length, 841.89, 0.01);
  EXPECT_NEAR(a4->left, 18, 0.01);
  EXPECT_NEAR(a4->bottom, 11.99, 0.01);
  EXPECT_NEAR(a4->right, 595.28 - 18, 0.01);
  EXPECT_NEAR(a4->top, 841.89 - 11.99, 0.01);
  EXPECT_EQ(ppd.Choices("Duplex"),
            (std::vector<std::string>{"None", "DuplexNoTumble", "DuplexTumble"}));
  EXPECT_EQ(ppd.Default("Duplex"), "DuplexNoTumble");
  EXPECT_EQ(ppd.Choices("ColorModel"), (std::vector<std::string>{"Gray", "RGB", "Auto"}));
  EXPECT_EQ(ppd.Default("ColorModel"), "RGB");
  EXPECT_EQ(ppd.Choices("Resolution"),
            (std::vector<std::string>{"300dpi", "600dpi", "1200x600dpi"}));
  EXPECT_EQ(ppd.Default("Resolution"), "600dpi");
  // ppdFindAttr starts the walk and ppdFindNextAttr continues it, so every ippDocumentFormat line
  // is gathered and both order and count are checked.
  std::vector<std::string> formats;
  for (ppd_attr_t* attr = ppdFindAttr(ppd.get(), "ippDocumentFormat", nullptr); attr != nullptr;
       attr = ppdFindNextAttr(ppd.get(), "ippDocumentFormat", nullptr)) {
    formats.push_back(attr->value);
  }
  EXPECT_EQ(formats, Everything().document_formats);
}

// What a printer may leave out, or report oddly: the PPD still opens, and says only
// what was reported.
TEST(IppPpdWriterTest, PartialAndOddAttributesStillMakeAPpd) {
  struct Case {
    const char* where;
    IppPrinterAttributes attributes;
    bool color;
    std::vector<std::string> sizes;
    std::string default_size;
    std::vector<std::string> duplex;
  };
  // Default-constructed, so nothing is reported: no PageSize or Duplex option is expected, and
  // Default gives "(none)".
  IppPrinterAttributes empty;
  IppPrinterAttributes mono_one_sided;
  mono_one_sided.make_and_model = "Solo";
  mono_one_sided.color_supported = false;
  mono_one_sided.media = {"na_letter_8.5x11in"};
  mono_one_sided.sides = {"one-sided"};
  // color_supported is unset here, yet colour is expected because a "color" mode is reported. The
  // duplicate A4 entries must give one choice, the letter default falls back to A4, and "sideways"
  // is dropped, so DuplexNoTumble also becomes the default.
  IppPrinterAttributes odd;
  odd.make_and_model = "Odd \"Quoted\"\nName with a very long model text that goes on and on "
                       "and on and on and on and on and on and on and on and on and on and on "
                       "and on and on and on beyond any PPD limit";
  odd.color_modes = {"color", "color", "weird mode!"};
  odd.media = {"not-a-size", "iso_a4_210x297mm", "iso_a4_210x297mm", "", "custom_min_1x1in"};
  odd.media_default = "na_letter_8.5x11in";  // not among the sizes
  odd.sides = {"two-sided-long-edge", "sideways"};
  odd.sides_default = "sideways";
  odd.resolutions = {{600, 600}, {600, 600}};
  odd.margin_left = odd.margin_right = 5000;  // wider than A4 together: no margins then
  const Case cases[] = {
      {"nothing reported", empty, false, {}, "(none)", {}},
      {"a monochrome one-sided printer", mono_one_sided, false, {"Letter"}, "Letter", {"None"}},
      {"quotes, line breaks, duplicates, unknown values", odd, true, {"A4"}, "A4",
       {"DuplexNoTumble"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::string text = IppPpdWriter::Write(c.attributes);
    Opened ppd(text);
    ASSERT_NE(ppd.get(), nullptr) << ppd.error() << "\n" << text;
    // color_device is compared as a truth value, not as a particular number.
    EXPECT_EQ(ppd.get()->color_device != 0, c.color);
    EXPECT_EQ(ppd.Choices("PageSize"), c.sizes);
    EXPECT_EQ(ppd.Default("PageSize"), c.default_size);
    EXPECT_EQ(ppd.Choices("Duplex"), c.duplex);
    // Even the long, quoted, multi-line name must give a ShortNickName of at most 31 characters.
    EXPECT_LE(ppd.Attr("ShortNickName").size(), 31u);
  }
}

// Leading spaces are skipped, and an empty or blank text gives an empty vendor.
TEST(IppPpdWriterTest, VendorIsTheFirstWordOfTheMakeAndModel) {
  EXPECT_EQ(IppPpdWriter::Vendor("HP LaserJet M404"), "HP");
  EXPECT_EQ(IppPpdWriter::Vendor("  Brother HL-L2350DW"), "Brother");
  EXPECT_EQ(IppPpdWriter::Vendor("Solo"), "Solo");
  EXPECT_EQ(IppPpdWriter::Vendor(""), "");
  EXPECT_EQ(IppPpdWriter::Vendor("   "), "");
}

}  // namespace
