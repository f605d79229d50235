// Where an IPP message ends, found from its framing alone: the HTTP front
// reads exactly this much before a worker takes a print request.
#include "ipp/frame.h"

#include <gtest/gtest.h>

#include "ippcodec/message.h"
#include "ipp_fixture.h"

using namespace tp;
using namespace tp::test;

namespace {

TEST(IppFrame, FindsTheEndOfRealMessagesAndNothingBefore) {
  IppPtr print = newRequest(IPP_OP_PRINT_JOB);
  addText(print.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", "ipp://h/ipp/print/office");
  addText(print.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", "anna");
  addInt(print.get(), IPP_TAG_JOB, "copies", 2);
  // A collection is framed like any other value.
  ipp_t* col = ippNew();
  ippAddInteger(col, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 21000);
  ippAddCollection(print.get(), IPP_TAG_JOB, "media-size", col);
  ippDelete(col);
  IppPtr attrs = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  for (ipp_t* m : {print.get(), attrs.get()}) {
    auto wire = encodeIpp(m);
    ASSERT_TRUE(wire.ok());
    const int64_t size = static_cast<int64_t>(wire->size());
    EXPECT_EQ(ippMessageLength(*wire), size);
    EXPECT_EQ(ippMessageLength(*wire + "%PDF-1.7 the document"), size) << "the document is not part of it";
    for (size_t cut = 0; cut < wire->size(); cut++) {
      ASSERT_EQ(ippMessageLength(std::string_view(*wire).substr(0, cut)), 0) << "cut at " << cut;
    }
  }
}

TEST(IppFrame, BytesThatCannotBeAnIppMessage) {
  struct Case {
    std::string bytes;
    int64_t want;
  } cases[] = {
      {"%PDF-1.7", -1},                                                      // not IPP/1.x or 2.x
      {std::string("\x02\x00\x00\x0b\x00\x00\x00\x01\x00", 9), -1},          // a zero tag
      {std::string("\x02\x00\x00\x0b\x00\x00\x00\x01\x01\x03", 10), 10},    // empty operation group
      {std::string("\x01\x01\x00\x0b\x00\x00\x00\x01\x03", 9), 9},          // IPP/1.1, no groups
      {std::string("\x02\x00", 2), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ippMessageLength(c.bytes), c.want) << c.bytes.size();
}

}  // namespace
