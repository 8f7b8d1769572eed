/*
 * Checks the DNS codec against a hand-built compressed reply: decoding, round trips, escapes,
 * malformed input, name limits, and the query and reply builders. The reply builders are checked
 * by decoding what they produce.
 */
#include "engine/dns/message.h"

#include <gtest/gtest.h>

namespace borvanek::engine::dns {
namespace {

using B = std::vector<std::uint8_t>;

// www.example.com A, answered with a CNAME to example.com and its address; both answer names
// and the CNAME's data are compressed.
const B kReply = {
    0xab, 0xcd, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // header
    0x03, 'w',  'w',  'w',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',  'e',  0x03, 'c',
    'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01,                                            // question
    0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x02, 0xc0, 0x10,  // CNAME
    0xc0, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 192,  0,
    2,    34,  // A
};

// In `kReply`, the pointer c0 0c refers to offset 12, the question name, and c0 10 refers to
// offset 16, "example".
TEST(Message, DecodesCompressedReply) {
  auto m = Decode(kReply);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->id, 0xabcd);
  EXPECT_TRUE(m->response);
  EXPECT_TRUE(m->recursionDesired);
  EXPECT_TRUE(m->recursionAvailable);
  EXPECT_EQ(m->rcode, rcode::kNoError);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0], (Question{"www.example.com", type::kA, kClassIN}));
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name, "www.example.com");
  EXPECT_EQ(m->answers[0].target, "example.com");
  EXPECT_EQ(m->answers[1].name, "example.com");
  EXPECT_EQ(m->answers[1].ttl, 60u);
  // Upper case and a trailing dot in the lookup name still match.
  auto addrs = Addresses(*m, "WWW.Example.COM.", type::kA);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(config::FormatAddress(addrs[0]), "192.0.2.34");
  EXPECT_TRUE(Addresses(*m, "www.example.com", type::kAAAA).empty());
  EXPECT_TRUE(Addresses(*m, "other.example", type::kA).empty());
  EXPECT_EQ(MinTTL(*m, 5), 60u);
}

TEST(Message, EncodeRoundTrips) {
  auto m = Decode(kReply);
  ASSERT_TRUE(m);
  auto bytes = Encode(*m);
  ASSERT_TRUE(bytes);
  auto again = Decode(*bytes);
  ASSERT_TRUE(again) << again.error().message;
  // The CNAME's raw data differs (written without compression); everything else is equal.
  EXPECT_EQ(again->answers[0].target, "example.com");
  // Written without compression, the CNAME data holds the 13-byte name instead of a 2-byte
  // pointer. Copying the old bytes over lets the rest of the message be compared whole.
  again->answers[0].data = m->answers[0].data;
  EXPECT_EQ(*again, *m);

  // Odd label bytes survive as escapes.
  Message odd;
  odd.questions.push_back({"a\\.b\\032c.example", type::kTXT, kClassIN});
  auto oddBytes = Encode(odd);
  ASSERT_TRUE(oddBytes);
  // Offset 12 is the first label length after the header. "a\.b\032c" decodes to the five bytes a,
  // dot, b, space, c.
  EXPECT_EQ((*oddBytes)[12], 5);  // "a.b c"
  auto oddBack = Decode(*oddBytes);
  ASSERT_TRUE(oddBack);
  // A dot inside a label comes back as \046, not as "\.".
  EXPECT_EQ(oddBack->questions[0].name, "a\\046b\\032c.example");
}

TEST(Message, RefusesMalformed) {
  // Each case is a header followed by a question. Here the pointer at offset 12 points to itself,
  // `forward` points to offset 32 in an 18-byte message, 0x41 is a reserved label type, `counts`
  // claims 0xffff questions and answers, `trailing` has an extra byte, and `shortHeader` is cut
  // inside the header.
  B loop = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};
  B forward = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x20, 0, 1, 0, 1};
  B reserved = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 'a', 0, 0, 1, 0, 1};
  B counts = {0, 1, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0};
  B trailing = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
  B shortHeader = {0, 1, 0};
  B rdlength = kReply;
  // Index size-5 is the low byte of the A record's data length. It becomes 16 while only 4 bytes
  // remain.
  rdlength[rdlength.size() - 5] = 0x10;  // A record data longer than the message
  B cnameData = kReply;
  // Index 44 is the low byte of the CNAME's data length, at offsets 43–44. It becomes 3, so the
  // name ends one byte before the data does.
  cnameData[44] = 0x03;  // CNAME data length 3 but the name inside takes 2
  for (const auto& [name, bytes] :
       {std::pair{"pointer loop", loop}, std::pair{"pointer past end", forward},
        std::pair{"reserved label", reserved}, std::pair{"counts", counts},
        std::pair{"trailing", trailing}, std::pair{"short", shortHeader},
        std::pair{"rdlength", rdlength}, std::pair{"cname data", cnameData}}) {
    EXPECT_FALSE(Decode(bytes)) << name;
  }
  // Every truncation of a good reply fails instead of reading past the end.
  for (std::size_t n = 0; n < kReply.size(); ++n) {
    EXPECT_FALSE(Decode(std::span(kReply).first(n))) << n;
  }
}

TEST(Message, RefusesUnencodableNames) {
  // The cases fail on a 64-byte label, an empty label, an incomplete digit escape, and an escape
  // value above 255.
  for (std::string name : {std::string(64, 'a') + ".example", std::string("a..b"),
                           std::string("a\\2"), std::string("a\\300b")}) {
    EXPECT_FALSE(BuildQuery(1, name, type::kA)) << name;
  }
  std::string longName;
  for (int i = 0; i < 50; ++i) longName += "abcd.";
  // There are 50 labels of 5 bytes, plus 4 bytes for "com" and 1 for the final zero, making
  // exactly 255. The extra "x" makes 256.
  longName += "com";  // 253 characters -> 255 bytes: still fits
  EXPECT_TRUE(BuildQuery(1, longName, type::kA));
  EXPECT_FALSE(BuildQuery(1, "x" + longName, type::kA));
}

TEST(Message, QueryAndReplies) {
  auto q = BuildQuery(0x1234, "example.com", type::kAAAA);
  ASSERT_TRUE(q);
  // Flags 0x0100 mean only RD is set. One question follows, with type 28 (AAAA) and class 1.
  EXPECT_EQ(*q, (B{0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0,  7, 'e', 'x',
                   'a',  'm',  'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0, 28, 0, 1}));
  auto query = *Decode(*q);

  auto empty = Decode(EmptyReply(query, rcode::kNoError));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, 0x1234);
  EXPECT_TRUE(empty->response && empty->recursionDesired && empty->recursionAvailable);
  EXPECT_EQ(empty->rcode, rcode::kNoError);
  EXPECT_EQ(empty->questions, query.questions);
  EXPECT_TRUE(empty->answers.empty());
  EXPECT_EQ(Decode(EmptyReply(query, rcode::kRefused))->rcode, rcode::kRefused);

  auto v4 = *config::ParseAddress("192.0.2.1");
  auto v6 = *config::ParseAddress("2001:db8::1");
  std::vector<config::Address> both = {v4, v6};
  auto reply = Decode(AddressReply(query, both, 300));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->answers.size(), 1u);  // only the AAAA fits the question
  EXPECT_EQ(reply->answers[0].ttl, 300u);
  EXPECT_EQ(Addresses(*reply, "example.com", type::kAAAA), std::vector{v6});
}

}  // namespace
}  // namespace borvanek::engine::dns
