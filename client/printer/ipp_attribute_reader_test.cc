/*
 * Tests IppAttributeReader on IPP messages built in memory with libcups. Response() makes one
 * complete, valid answer that several tests start from. Bytes() and the inline ippWriteIO lambda
 * serialise a message, so ReadMessage can be fed whole, cut or altered bytes. The damage test
 * passes each altered message that still parses through IppPpdWriter::Write, then has libcups open
 * the resulting PPD from a temporary file, which ties the reader's filtering to the writer's
 * output.
 */
#include "client/printer/ipp_attribute_reader.h"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/printer/ipp_ppd_writer.h"

// libcups marks the PPD functions deprecated; they are how a PPD consumer reads one.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using Resolution = IppPrinterAttributes::Resolution;

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// All values go into one printer-group attribute; a single value still makes an attribute of count
// 1, whose first value String() takes.
void AddKeywords(ipp_t* ipp, const char* name, const std::vector<const char*>& values,
                 ipp_tag_t tag = IPP_TAG_KEYWORD) {
  ippAddStrings(ipp, IPP_TAG_PRINTER, tag, name, static_cast<int>(values.size()), nullptr,
                values.data());
}

Ipp Response() {
  Ipp ipp(ippNew());
  ippSetStatusCode(ipp.get(), IPP_STATUS_OK);
  ippAddString(ipp.get(), IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr,
               "Acme Jet 5");
  ippAddBoolean(ipp.get(), IPP_TAG_PRINTER, "color-supported", 1);
  AddKeywords(ipp.get(), "print-color-mode-supported", {"monochrome", "color"});
  AddKeywords(ipp.get(), "print-color-mode-default", {"color"});
  AddKeywords(ipp.get(), "media-supported", {"iso_a4_210x297mm", "na_letter_8.5x11in"});
  AddKeywords(ipp.get(), "media-default", {"iso_a4_210x297mm"});
  AddKeywords(ipp.get(), "sides-supported", {"one-sided", "two-sided-long-edge"});
  AddKeywords(ipp.get(), "sides-default", {"one-sided"});
  // Two supported values: 600 per inch at index 0, and at index 1 a value per centimetre that the
  // reader converts as 236 * 2.54 + 0.5 = 599.94, truncated to 599.
  ipp_attribute_t* res = ippAddResolution(ipp.get(), IPP_TAG_PRINTER,
                                          "printer-resolution-supported", IPP_RES_PER_INCH, 600,
                                          600);
  ippSetResolution(ipp.get(), &res, 1, IPP_RES_PER_CM, 236, 236);  // 600 dpi in dots per cm
  ippAddResolution(ipp.get(), IPP_TAG_PRINTER, "printer-resolution-default", IPP_RES_PER_INCH,
                   600, 600);
  AddKeywords(ipp.get(), "document-format-supported", {"application/pdf", "image/urf"},
              IPP_TAG_MIMETYPE);
  // 9000 is over the reader's 5000 cap, so it cannot win over 635.
  int margins[] = {423, 0, 635, 9000};
  ippAddIntegers(ipp.get(), IPP_TAG_PRINTER, IPP_TAG_INTEGER, "media-left-margin-supported", 4,
                 margins);
  ippAddInteger(ipp.get(), IPP_TAG_PRINTER, IPP_TAG_INTEGER, "media-top-margin-supported", 423);
  return ipp;
}

TEST(IppAttributeReaderTest, ReadsEveryAttributeADescriptionNeeds) {
  Ipp ipp = Response();
  IppPrinterAttributes a = IppAttributeReader::Read(ipp.get());
  EXPECT_EQ(a.make_and_model, "Acme Jet 5");
  EXPECT_EQ(a.color_supported, true);
  EXPECT_EQ(a.color_modes, (std::vector<std::string>{"monochrome", "color"}));
  EXPECT_EQ(a.color_mode_default, "color");
  EXPECT_EQ(a.media, (std::vector<std::string>{"iso_a4_210x297mm", "na_letter_8.5x11in"}));
  EXPECT_EQ(a.media_default, "iso_a4_210x297mm");
  EXPECT_EQ(a.sides, (std::vector<std::string>{"one-sided", "two-sided-long-edge"}));
  EXPECT_EQ(a.sides_default, "one-sided");
  // Order follows the attribute's values; {599, 599} is the converted per-centimetre value.
  EXPECT_EQ(a.resolutions, (std::vector<Resolution>{{600, 600}, {599, 599}}));
  EXPECT_EQ(a.resolution_default, (Resolution{600, 600}));
  EXPECT_EQ(a.document_formats, (std::vector<std::string>{"application/pdf", "image/urf"}));
  EXPECT_EQ(a.margin_left, 635);  // the largest sensible one; 0 is borderless printing
  EXPECT_EQ(a.margin_top, 423);
  EXPECT_EQ(a.margin_bottom, 0);  // not reported
  // A null response gives default-constructed attributes rather than failing.
  EXPECT_EQ(IppAttributeReader::Read(nullptr), IppPrinterAttributes());
}

// Values that could not go into PPD text, or that are of the wrong type, are left out.
TEST(IppAttributeReaderTest, LeavesOutWhatIsUnsafeOrOfTheWrongType) {
  Ipp ipp(ippNew());
  // Integers where text and a boolean are expected, so both attributes are ignored by type.
  ippAddInteger(ipp.get(), IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-make-and-model", 7);
  ippAddInteger(ipp.get(), IPP_TAG_PRINTER, IPP_TAG_INTEGER, "color-supported", 1);
  std::string long_value(IppAttributeReader::kMaxValueLength + 1, 'a');
  // Only the first value survives: IsSafeText refuses the double quote, the control character, the
  // empty string and the value one byte over kMaxValueLength.
  AddKeywords(ipp.get(), "media-supported",
              {"iso_a4_210x297mm", "bad\"quote", "bad\nline", "", long_value.c_str()});
  // An x of 0 fails the positive check, so the list stays empty.
  ippAddResolution(ipp.get(), IPP_TAG_PRINTER, "printer-resolution-supported", IPP_RES_PER_INCH,
                   0, 600);
  // kMaxValues + 10 identical values: the reader stops at kMaxValues and does not drop duplicates.
  std::vector<std::string> many(IppAttributeReader::kMaxValues + 10, "one-sided");
  std::vector<const char*> many_ptrs;
  for (const std::string& s : many) many_ptrs.push_back(s.c_str());
  AddKeywords(ipp.get(), "sides-supported", many_ptrs);
  IppPrinterAttributes a = IppAttributeReader::Read(ipp.get());
  EXPECT_EQ(a.make_and_model, "");
  EXPECT_FALSE(a.color_supported.has_value());
  EXPECT_EQ(a.media, std::vector<std::string>{"iso_a4_210x297mm"});
  EXPECT_TRUE(a.resolutions.empty());
  EXPECT_EQ(a.sides.size(), IppAttributeReader::kMaxValues);
}

// From bytes: a whole message is read; a cut or foreign one is not.
std::string Bytes(ipp_t* ipp) {
  std::string bytes;
  ippWriteIO(
      &bytes,
      [](void* context, ipp_uchar_t* buffer, size_t length) -> ssize_t {
        static_cast<std::string*>(context)->append(reinterpret_cast<char*>(buffer), length);
        return static_cast<ssize_t>(length);
      },
      1, nullptr, ipp);
  return bytes;
}

// Found by fuzz/ipp_fuzzer: the units byte comes from the printer as it is. Units that are
// neither per inch nor per centimetre, and values per centimetre too large to convert,
// are no resolutions; the other values stay.
TEST(IppAttributeReaderTest, LeavesOutResolutionsWithUnknownUnitsOrOutOfRange) {
  struct Case {
    const char* what;
    std::string from;  // the 9 value bytes {x, y, units} to replace, everywhere
    std::string to;
    std::vector<Resolution> supported;
    std::optional<Resolution> default_value;
  };
  // Encodes a resolution the way IPP writes one: x and y as four big-endian bytes each, then one
  // units byte. These nine bytes are searched for and replaced in the serialised message.
  auto value = [](uint32_t x, uint32_t y, uint8_t units) {
    std::string bytes;
    for (uint32_t v : {x, y}) {
      for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(v >> shift);
    }
    return bytes + static_cast<char>(units);
  };
  // For units 50 and 0, the 600 per-inch value appears in both the supported list and the default,
  // so only the converted {599, 599} and no default remain. The per-centimetre cases replace only
  // the 236 value and keep the per-inch 600. 0x7FFFFFFF per centimetre converts past kMaxDpi, and
  // 0x80000000 reads as a negative int, which fails dx >= 1.
  const std::vector<Case> cases = {
      {"units 50", value(600, 600, IPP_RES_PER_INCH), value(600, 600, 50), {{599, 599}},
       std::nullopt},
      {"units 0", value(600, 600, IPP_RES_PER_INCH), value(600, 600, 0), {{599, 599}},
       std::nullopt},
      {"largest value per centimetre", value(236, 236, IPP_RES_PER_CM),
       value(0x7FFFFFFF, 0x7FFFFFFF, IPP_RES_PER_CM), {{600, 600}}, Resolution{600, 600}},
      {"smallest value per centimetre", value(236, 236, IPP_RES_PER_CM),
       value(0x80000000, 0x80000000, IPP_RES_PER_CM), {{600, 600}}, Resolution{600, 600}},
  };
  Ipp ipp = Response();
  const std::string good = Bytes(ipp.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    size_t replaced = 0;
    for (size_t at = bytes.find(c.from); at != std::string::npos; at = bytes.find(c.from, at)) {
      bytes.replace(at, c.from.size(), c.to);
      ++replaced;
    }
    // Guards against a pattern that no longer appears in the serialised message, which would leave
    // the case testing nothing.
    ASSERT_GT(replaced, 0u);
    std::optional<IppPrinterAttributes> read = IppAttributeReader::ReadMessage(bytes);
    // Only value bytes change and the framing stays intact, so the message must still parse.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->resolutions, c.supported);
    EXPECT_EQ(read->resolution_default, c.default_value);
  }
}

// Whatever a printer answers: damaged answers either are not read or give attributes
// from which the writer makes a PPD that libcups opens.
TEST(IppAttributeReaderTest, DamagedAnswersNeverGiveABrokenPpd) {
  Ipp ipp = Response();
  const std::string good = Bytes(ipp.get());
  char path[] = "/tmp/ipp-reader-test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // A fixed seed for the xorshift steps below, so every run damages the same bytes and a failure
  // can be reproduced from its round number.
  uint32_t x = 2463534242u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  int read_count = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = good;
    // Each round overwrites one to four bytes at random positions with random values.
    for (int flips = 1 + next() % 4; flips > 0; --flips) {
      bytes[next() % bytes.size()] = static_cast<char>(next());
    }
    std::optional<IppPrinterAttributes> attributes = IppAttributeReader::ReadMessage(bytes);
    // Rounds whose damage hit the framing are refused by ReadMessage and check nothing more.
    if (!attributes) continue;
    ++read_count;
    std::string text = IppPpdWriter::Write(*attributes);
    FILE* file = fopen(path, "w");
    ASSERT_NE(file, nullptr);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    // A null result means libcups rejected the PPD; the message prints the text to show why.
    ppd_file_t* ppd = ppdOpenFile(path);
    EXPECT_NE(ppd, nullptr) << "round " << round << "\n" << text;
    if (ppd != nullptr) ppdClose(ppd);
  }
  unlink(path);
  EXPECT_GT(read_count, 100);  // most damage hits values, not the framing
}

TEST(IppAttributeReaderTest, ReadsAMessageFromBytes) {
  Ipp ipp = Response();
  std::string bytes;
  // Serialised the same way as in Bytes().
  ippWriteIO(
      &bytes,
      [](void* context, ipp_uchar_t* buffer, size_t length) -> ssize_t {
        static_cast<std::string*>(context)->append(reinterpret_cast<char*>(buffer), length);
        return static_cast<ssize_t>(length);
      },
      1, nullptr, ipp.get());
  std::optional<IppPrinterAttributes> whole = IppAttributeReader::ReadMessage(bytes);
  ASSERT_TRUE(whole);
  // Reading from bytes must give exactly what reading the in-memory message gives.
  EXPECT_EQ(*whole, IppAttributeReader::Read(ipp.get()));
  // Cuts at nothing, inside the header, halfway and one byte short; each is expected to give
  // nothing.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{8}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(IppAttributeReader::ReadMessage(bytes.substr(0, cut)));
  }
  // HTTP request text is not an IPP message.
  EXPECT_FALSE(IppAttributeReader::ReadMessage("GET / HTTP/1.1\r\n\r\n"));
}

}  // namespace
