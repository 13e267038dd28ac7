// The HTTP/1.1 codec of the server: request heads read and checked, targets decoded, answers
// written. No input or output of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/http/http_server.h"

namespace tessaly::kube::http_detail {

constexpr std::size_t kMaxHeaderFields = 256;

std::string_view ReasonPhrase(int status);

// The path of a request target with its segments decoded; nullopt for a target that is not an
// absolute path or a segment that does not decode to one name.
std::optional<std::string> DecodePath(std::string_view target);
// The query's parameters in their order, decoded ("+" is a blank).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view target);

// The parts of a request head the server looks at.
struct Head {
  std::string method;
  std::string target;
  bool http10 = false;
  std::string content_type;
  std::optional<std::size_t> content_length;
  bool chunked = false;
  bool close = false;
  bool keep_alive = false;  // HTTP/1.0 asking to keep the connection
  bool expect_continue = false;
  std::vector<std::pair<std::string, std::string>> fields;
};

// A refusal of a head: the status and its text.
struct BadHead {
  int status;
  std::string why;
};

// Parses a head; what is wrong with one that is refused with 400 (or 501 for a transfer coding
// other than chunked, 505 for another protocol version, 417 for another expectation).
std::optional<BadHead> ParseHead(std::string_view text, Head& head);

// A whole answer (its head alone for `head_only`).
std::string Serialize(const HttpResponse& r, bool close, bool head_only);
// The head of a streamed answer: chunked for HTTP/1.1, ended by the close for HTTP/1.0.
std::string StreamHead(const HttpResponse& r, bool close, bool chunked);
// The plain text answer of the server's own refusals.
HttpResponse ErrorText(int status);

}  // namespace tessaly::kube::http_detail
