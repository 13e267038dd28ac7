/*
 * Runs whole answers through AnswerParser in pieces of several sizes and expects the same result
 * wherever the cuts fall. Read plays the connection: it feeds the pieces, calls End if the
 * connection is to close early, and gathers what the parser and the Collected sink report into an
 * Outcome. The tables cover good framings, Retry-After values and broken answers; the last test
 * drives the parser directly to see a refusal by the sink.
 */
#include "kube/rest/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaly::kube::rest::detail {
namespace {

struct Collected final : Sink {
  std::vector<int> codes;
  // A value OnStatus is not given here, so a 0 in a test shows that the status really arrived.
  std::int32_t retry_after = -1;
  std::string body;
  std::size_t refuse_after = std::string::npos;  // OnData refuses once the body is this long
  void OnStatus(int code, std::int32_t retry) override {
    codes.push_back(code);
    retry_after = retry;
  }
  bool OnData(std::string_view data) override {
    body.append(data);
    // The data is kept before the decision, so a refused piece is still in `body`. With
    // refuse_after 3, a body of 2 bytes goes on and one of 3 stops; the default npos is never
    // reached.
    return body.size() < refuse_after;
  }
};

struct Outcome {
  Collected sink;
  Error err;
  bool done = false;
  bool keep_alive = false;
  std::string left;  // bytes past the answer
};

// Feeds `bytes` in pieces of `piece` bytes; `ended`: the connection ends after the last one.
Outcome Read(const std::string& bytes, std::size_t piece, bool ended) {
  Outcome out;
  AnswerParser parser;
  // Feed uses up its input unless it fails or finishes, so nothing has to be carried over from one
  // piece to the next.
  for (std::size_t at = 0; at < bytes.size() && !out.err && !parser.Done(); at += piece) {
    std::string_view in = std::string_view(bytes).substr(at, piece);
    out.err = parser.Feed(in, out.sink);
    // What is left is the unread rest of this piece plus the pieces not yet fed. The min is needed
    // because substr throws when its start lies past the end, as it can after a short last piece.
    if (parser.Done())
      out.left = std::string(in) + bytes.substr(std::min(bytes.size(), at + piece));
  }
  // For empty input the loop never runs, so End is the parser's first call and reports that no
  // answer came.
  if (!out.err && ended && !parser.Done()) out.err = parser.End();
  out.done = parser.Done();
  out.keep_alive = parser.KeepAlive();
  return out;
}

TEST(AnswerParser, FramingsInAnyPiecesGiveTheSameAnswer) {
  struct Case {
    std::string name;
    std::string bytes;
    bool ended;  // the server closes after the bytes
    int code;
    std::string body;
    bool keep_alive;
    std::string left = "";
  };
  // In the chunked case the size "A" is 10, the length of ", world!!!". The 204 case announces 9
  // bytes that never come and must finish all the same.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;x=y\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-Trailer: 1\r\n\r\n",
       false, 200, "hello, world!!!", true},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
       "content-length: 2\r\n\r\n{}",
       false, 201, "{}", true},
      {"to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "all of it",
       false},
      {"no body for 204 whatever the headers",
       "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, 204, "", true},
      {"connection close",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx", false, 200,
       "x", false},
      {"HTTP/1.0 closes unless asked", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200,
       "x", false},
      {"HTTP/1.0 with keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false, 200, "x",
       true},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 200, "ok", true},
      {"bytes past the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1", false,
       200, "ok", true, "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    // Single bytes split every line end and chunk boundary, 2 and 7 shift the cuts, and the last
    // size feeds everything at once.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Outcome out = Read(c.bytes, piece, c.ended);
      ASSERT_FALSE(out.err) << out.err.Message();
      EXPECT_TRUE(out.done);
      // Comparing the whole vector also proves that OnStatus ran once, so the interim 100 was not
      // passed on.
      EXPECT_EQ(out.sink.codes, std::vector<int>{c.code});
      EXPECT_EQ(out.sink.body, c.body);
      EXPECT_EQ(out.keep_alive, c.keep_alive);
      EXPECT_EQ(out.left, c.left);
    }
  }
}

// " 12 " passes because blanks around a header value are trimmed. "-4" is a number but not
// positive, "1.5" stops at the dot and the date does not start with a digit, so these give 0
// without failing the answer.
TEST(AnswerParser, RetryAfterIsWholePositiveSeconds) {
  for (const auto& [value, seconds] : std::vector<std::pair<std::string, int>>{
           {"3", 3}, {" 12 ", 12}, {"0", 0}, {"-4", 0}, {"1.5", 0}, {"Wed, 21 Oct 2026", 0}}) {
    SCOPED_TRACE(value);
    const Outcome out =
        Read("HTTP/1.1 429 Too Many\r\nRetry-After:" + value + "\r\nContent-Length: 0\r\n\r\n",
             4096, false);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(out.sink.retry_after, seconds);
  }
}

TEST(AnswerParser, MalformedOrCutAnswersAreErrors) {
  struct Case {
    std::string name;
    std::string bytes;
    bool ended;
    std::string error;
  };
  // The value alone has 262144 bytes, the full limit for a head, so the status line and the header
  // name push it over.
  const std::string big_header = "X: " + std::string(AnswerParser::kMaxHeadBytes, 'a') + "\r\n";
  // Cases with `ended` false must fail on the bytes themselves; those with true are well formed as
  // far as they go and fail when End is called. The huge chunk size is made of valid digits but
  // has more than the 15 that are accepted.
  const Case cases[] = {
      {"nothing at all", "", true, "the server closed the connection without an answer"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", false, "does not start with an HTTP/1 status line"},
      {"HTTP/2 preface", "HTTP/2 200\r\n\r\n", false, "does not start with an HTTP/1 status line"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, "status code is not a number"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
       "Content-Length is not one number"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
       "Content-Length is not one number"},
      {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false,
       "Transfer-Encoding is not chunked"},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", false, "folds a header"},
      {"line without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false, "no header"},
      {"head too long", "HTTP/1.1 200 OK\r\n" + big_header + "\r\n", false, "head is longer"},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-", true, "ended inside the answer's head"},
      {"cut length body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true,
       "before the whole answer arrived"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "chunk size is not a hexadecimal number"},
      {"huge chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", false,
       "chunk size is not a hexadecimal number"},
      {"chunk longer than said", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
       false, "does not end where its size says"},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       "before the whole answer arrived"},
  };
  for (const Case& c : cases) {
    // One byte at a time and in large pieces the same error must come out, so the message can't
    // depend on how much had arrived.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Outcome out = Read(c.bytes, piece, c.ended);
      ASSERT_TRUE(out.err);
      // The table holds just the telling part of each message, so a substring search is enough.
      EXPECT_NE(out.err.Message().find(c.error), std::string::npos) << out.err.Message();
    }
  }
}

TEST(AnswerParser, ABodyRefusedByItsSinkEndsTheAnswer) {
  AnswerParser parser;
  Collected sink;
  sink.refuse_after = 3;
  std::string_view in =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n";
  // The chunk's 6 bytes reach the sink in one piece, and 6 is not below 3, so OnData returns
  // false. Feed returns at once, before the chunk end and the last chunk are read, which is why
  // the parser is not done.
  EXPECT_TRUE(Is(parser.Feed(in, sink), ErrBodyRefused));
  EXPECT_FALSE(parser.Done());
  EXPECT_EQ(sink.body, "abcdef");  // the piece that was offered when it refused
}

}  // namespace
}  // namespace tessaly::kube::rest::detail
