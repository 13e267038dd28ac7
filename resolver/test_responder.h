// A DNS responder for tests: answers on one loopback port over udp and tcp with whatever bytes the
// test's handler returns, so tests can send answers no real server would.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "resolver/message.h"

namespace tessaly::resolver::testing {

struct Reply {
  std::vector<std::uint8_t> bytes;
  // Over tcp: the length sent in front of the bytes, when it should differ from their size.
  std::optional<std::uint16_t> tcp_length;
};

class TestResponder {
 public:
  // Called for each query received; nullopt keeps silent (over tcp the connection stays open until
  // the client closes it).
  using Handler =
      std::function<std::optional<Reply>(std::span<const std::uint8_t> query, bool tcp)>;

  explicit TestResponder(Handler handler);
  ~TestResponder();
  TestResponder(const TestResponder&) = delete;
  TestResponder& operator=(const TestResponder&) = delete;

  std::uint16_t port() const { return port_; }
  // Queries received so far (udp and tcp).
  int queries() const { return queries_.load(); }

 private:
  void Serve(std::stop_token stop);
  void ServeTcp(int conn, std::stop_token stop);

  Handler handler_;
  int udp_ = -1;
  int tcp_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

// The start of an answer to `query`: its id and question, the response flag set, the given records.
Message AnswerTo(std::span<const std::uint8_t> query, std::vector<Record> answer = {});
Record ARecord(std::string name, std::string_view ip, std::uint32_t ttl = 30);
std::vector<std::uint8_t> PackOrDie(const Message& msg);

}  // namespace tessaly::resolver::testing
