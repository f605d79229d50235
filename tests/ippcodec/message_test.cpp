// IPP messages through libcups: what a decode leaves in the stream, how
// attribute values are read, and which text a failed decode reports.
#include <gtest/gtest.h>

#include "ippcodec/message.h"
#include "support/readers.h"

namespace tp {
namespace {

// Round-trips IPP messages between libcups objects and wire bytes, and pins what callers see on
// both sides. One sample request is decoded from a string and from a buffered stream, and both
// results must answer the attribute readers alike. Broken variants, made by cutting that wire form
// or by adding hand-written attribute bytes to a fixed header, must fail with an exact text. The
// header needs its explicit length of 8, because a plain literal would end at its first zero byte.
const std::string kHeader("\x02\x00\x00\x02\x00\x00\x00\x07", 8);  // IPP 2.0 Print-Job, request 7

std::string sampleRequest() {
  IppPtr msg(ippNewRequest(IPP_OP_PRINT_JOB));
  ippSetRequestId(msg.get(), 7);
  ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  // Comes before the real name, so a lookup that stopped at the first job-name would find no
  // value.
  ippAddOutOfBand(msg.get(), IPP_TAG_OPERATION, IPP_TAG_NOVALUE, "job-name");
  ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Report");
  // An enum beside the integer below, so the readers can be told apart by the value tags they
  // accept.
  ippAddInteger(msg.get(), IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9);
  ippAddInteger(msg.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 3);
  const char* sides[] = {"one-sided", "two-sided-long-edge"};
  ippAddStrings(msg.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", 2, nullptr, sides);
  return encodeIpp(msg.get()).value();
}

TEST(IppMessage, DecodingTakesTheMessageAndLeavesTheDocument) {
  const std::string wire = sampleRequest();
  const std::string document = "%PDF-1.7 the document";

  auto fromBuffer = decodeIpp(wire + document);
  ASSERT_TRUE(fromBuffer) << fromBuffer.error().message();

  test::ScriptedReader in(wire + document, false, 3);
  // Whatever the buffer reads ahead must stay available in body: the document starts right after
  // the message's end tag, and one byte lost or left over breaks the comparison below.
  BufferedReader body(in, 5);
  auto fromStream = readIpp(body);
  ASSERT_TRUE(fromStream) << fromStream.error().message();
  auto rest = readAll(body, 1000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, document);

  for (ipp_t* m : {fromBuffer->get(), fromStream->get()}) {
    EXPECT_EQ(ippGetRequestId(m), 7);
    // The out-of-band value counts as none: the first real value is read.
    EXPECT_EQ(strAttr(m, IPP_TAG_OPERATION, "job-name"), "Report");
    // Lookups keep to the group asked for: job-name exists only among the operation attributes, so
    // here it reads as empty.
    EXPECT_EQ(strAttr(m, IPP_TAG_JOB, "job-name"), "");
    // The text reader turns the enum 9 into its keyword, while numberAttr below gives the bare
    // number.
    EXPECT_EQ(strAttr(m, IPP_TAG_JOB, "job-state"), "completed");
    EXPECT_EQ(intAttr(m, IPP_TAG_JOB, "copies"), 3);
    EXPECT_EQ(intAttr(m, IPP_TAG_JOB, "job-state"), std::nullopt);  // an enum is not an integer
    EXPECT_EQ(numberAttr(m, IPP_TAG_JOB, "job-state"), 9);
    EXPECT_EQ(numberAttr(m, IPP_TAG_JOB, "copies"), 3);
    EXPECT_EQ(numberAttr(m, IPP_TAG_JOB, "job-name"), std::nullopt);
    EXPECT_EQ(allStrings(m, IPP_TAG_JOB, "sides"), (std::vector<std::string>{"one-sided", "two-sided-long-edge"}));
  }
}

TEST(IppMessage, AnswerCarriesTheRequestsVersionAndId) {
  // Version 2.1 and request id 0 differ from kHeader's 2.0 and 7. The answer must start 02 01,
  // then status 0000, then the four id bytes.
  auto request = decodeIpp(kHeader.substr(0, 1) + std::string("\x01", 1) + kHeader.substr(2, 2) +
                           std::string("\x00\x00\x00\x00\x03", 5));
  ASSERT_TRUE(request) << request.error().message();
  IppPtr answer(ippNew());
  ippSetStatusCode(answer.get(), IPP_STATUS_OK);
  auto wire = encodeAnswer(answer.get(), request->get());
  ASSERT_TRUE(wire) << wire.error().message();
  EXPECT_EQ(wire->substr(0, 8), std::string("\x02\x01\x00\x00\x00\x00\x00\x00", 8));
}

// Each failure reports its own cause: libcups' per-thread text is read
// right after the call and used only when that call set it.
TEST(IppMessage, FailedDecodesSayWhy) {
  const std::string wire = sampleRequest();
  struct Case {
    const char* what;
    std::string bytes;
    const char* buffer;  // decodeIpp's text
    const char* stream;  // readIpp's text
  } cases[] = {
      {"integer of two bytes", kHeader + std::string("\x01\x21\x00\x01x\x00\x02\x00\x00\x03", 10),
       "IPP integer value not 4 bytes.", "bad IPP request: IPP integer value not 4 bytes."},
      {"cut inside the message", wire.substr(0, wire.size() - 3), "unexpected end of message",
       "bad IPP request: unexpected end of message"},
      {"attribute without a name", kHeader + std::string("\x01\x47\x00\x00\x00\x05utf-8\x03", 11),
       "IPP attribute has no name.", "bad IPP request: IPP attribute has no name."},
      {"empty", "", "unexpected end of message", "bad IPP request: unexpected end of message"},
  };
  // The cases share one thread, so order matters: the empty input follows a failure that set a
  // libcups text, and would repeat it if stale text were used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fromBuffer = decodeIpp(c.bytes);
    ASSERT_FALSE(fromBuffer);
    EXPECT_EQ(fromBuffer.error().message(), c.buffer);
    EXPECT_TRUE(fromBuffer.error().is(ErrorKind::Invalid));

    StringReader in(c.bytes);
    BufferedReader body(in);
    auto fromStream = readIpp(body);
    ASSERT_FALSE(fromStream);
    EXPECT_EQ(fromStream.error().message(), c.stream);
    EXPECT_TRUE(fromStream.error().is(ErrorKind::Invalid));
  }

  StringReader in(wire);
  BufferedReader body(in);
  // A limit one byte below the message's size refuses an otherwise valid message.
  auto tooLarge = readIpp(body, wire.size() - 1);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(), "bad IPP request: IPP message too large");

  // Twenty bytes end inside the first attribute's name. The reader's own error must come through
  // here, not "unexpected end of message".
  test::ScriptedReader broken(wire.substr(0, 20), true);
  BufferedReader brokenBody(broken);
  auto reset = readIpp(brokenBody);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "bad IPP request: connection reset by peer");
}

}  // namespace
}  // namespace tp
