/*
 * Turns the text of a request head into a Head and an HttpResponse into the text of an answer,
 * keeping no state between calls. ParseHead stops at the first fault, so a refused Head may be
 * half filled, and it only sets flags, so each call needs a fresh one. It keeps the target as
 * sent; DecodePath and ParseQuery decode what stands before and after the '?'. Serialize writes an
 * answer of known length, StreamHead the start of one whose body follows in pieces.
 */
#include "kube/http/codec.h"

#include <algorithm>

#include "base/net/header.h"
#include "utils/conv/hostport.h"

namespace tessaly::kube::http_detail {

namespace {

// A query part with its escapes decoded and "+" read as a blank; an escape that is not one is
// kept as it stands.
std::string DecodeQueryPart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // Both digits must be there: %41 gives A, while %zz or a %4 at the end goes through
      // unchanged.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && net::HexDigit(text[i + 1]) >= 0 &&
               net::HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(net::HexDigit(text[i + 1]) * 16 + net::HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The answer's own header fields, each line ended.
std::string ExtraHeaders(const HttpResponse& r) {
  std::string out;
  for (const auto& [name, value] : r.headers) {
    out += name;
    out += ": ";
    for (const char c : value) {
      // A CR or LF in a value would end the field early and make the rest look like another one,
      // so control characters become blanks. The cast keeps bytes from 0x80 up, negative where
      // char is signed, from counting as controls.
      out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

std::optional<std::string> DecodePath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::string out;
  std::size_t start = 1;
  for (;;) {
    // The path is cut at its slashes before decoding, so an escaped slash (%2F) cannot split a
    // segment. /a/b gives a, then b; a trailing slash adds an empty segment.
    const std::size_t slash = std::min(target.find('/', start), target.size());
    std::optional<std::string> segment =
        conv::DecodePathSegment(target.substr(start, slash - start));
    if (!segment) return std::nullopt;
    out += '/';
    out += *segment;
    if (slash == target.size()) return out;
    start = slash + 1;
  }
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view part = query.substr(0, amp);
    // The smaller of the two keeps remove_prefix within the text when no "&" follows the last
    // part.
    query.remove_prefix(std::min(amp + 1, query.size()));
    if (part.empty()) continue;
    // The first "=" divides, so a=b=c is a with the value b=c, and a part without one is a name
    // with an empty value. Decoding comes after the cuts, so %3D and %26 stay inside their name or
    // value.
    const std::size_t eq = part.find('=');
    out.emplace_back(
        DecodeQueryPart(part.substr(0, eq)),
        eq == std::string_view::npos ? std::string() : DecodeQueryPart(part.substr(eq + 1)));
  }
  return out;
}

std::optional<BadHead> ParseHead(std::string_view text, Head& head) {
  const auto bad = [](std::string why) { return std::optional(BadHead{400, std::move(why)}); };
  const std::size_t eol = text.find("\r\n");
  const std::string_view line = text.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two blanks are allowed: GET / HTTP/1.1 falls into three parts, while a missing or a
  // doubled blank is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return bad("malformed request line");
  }
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (head.method.empty() || head.target.empty()) return bad("malformed request line");
  for (const char c : head.method) {
    if (c < 'A' || c > 'Z') return bad("malformed method");
  }
  if (version == "HTTP/1.0") {
    head.http10 = true;
  } else if (version != "HTTP/1.1") {
    return std::optional(BadHead{505, std::string("unsupported protocol version")});
  }
  std::size_t content_lengths = 0;
  bool transfer_encoding = false;
  std::size_t pos = eol == std::string_view::npos ? text.size() : eol + 2;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view field = text.substr(pos, end - pos);
    pos = end + 2;
    if (field.empty()) continue;
    const std::size_t colon = field.find(':');
    // A leading blank would continue the line before it, and a blank before the colon would leave
    // the field's name in doubt; both are refused rather than mended.
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' ||
        field.front() == '\t' || field[colon - 1] == ' ' || field[colon - 1] == '\t') {
      return bad("malformed header field");
    }
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = net::TrimBlanks(field.substr(colon + 1));
    if (head.fields.size() >= kMaxHeaderFields) return bad("too many header fields");
    head.fields.emplace_back(name, value);
    if (net::EqualFold(name, "Content-Length")) {
      // Even two equal lengths are refused: the end of the body has to follow from one field
      // alone.
      if (++content_lengths > 1) return bad("more than one Content-Length");
      // At most 18 digits stay below 10^18, which stoull can hold, so the conversion below cannot
      // throw. Digits alone also rule out a sign or a list such as "5, 5".
      if (value.empty() || value.size() > 18 ||
          !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
        return bad("invalid Content-Length");
      }
      head.content_length = static_cast<std::size_t>(std::stoull(std::string(value)));
    } else if (net::EqualFold(name, "Transfer-Encoding")) {
      if (transfer_encoding) return bad("more than one Transfer-Encoding");
      transfer_encoding = true;
      // RequestReader::Chunked reads this coding; with an unknown one neither the end of the body
      // nor the start of the next request could be found.
      if (!net::EqualFold(value, "chunked")) {
        return std::optional(BadHead{501, std::string("unsupported transfer encoding")});
      }
      head.chunked = true;
    } else if (net::EqualFold(name, "Content-Type")) {
      head.content_type = std::string(value);
    } else if (net::EqualFold(name, "Connection")) {
      // Two flags, as the default depends on the version: HTTP/1.1 keeps the connection unless
      // told to close it, HTTP/1.0 closes it unless asked to keep it.
      if (net::EqualFold(value, "close")) head.close = true;
      if (net::EqualFold(value, "keep-alive")) head.keep_alive = true;
    } else if (net::EqualFold(name, "Expect")) {
      if (!net::EqualFold(value, "100-continue")) {
        return std::optional(BadHead{417, std::string("unsupported expectation")});
      }
      head.expect_continue = true;
    }
  }
  // Checked after the loop, as the two fields may come in either order. Together they could give
  // the body two different ends.
  if (head.chunked && head.content_length) {
    return bad("both Content-Length and Transfer-Encoding");
  }
  if (head.chunked && head.http10) return bad("chunked body in an HTTP/1.0 request");
  return std::nullopt;
}

std::string Serialize(const HttpResponse& r, bool close, bool head_only) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(ReasonPhrase(r.status)) +
      "\r\nContent-Type: " + r.content_type +
      "\r\nContent-Length: " + std::to_string(r.body.size()) +
      "\r\nX-Content-Type-Options: nosniff\r\nConnection: " + (close ? "close" : "keep-alive") +
      "\r\n" + ExtraHeaders(r) + "\r\n";
  // The Content-Length above still tells the size of the body left out, as it may in an answer to
  // HEAD.
  if (!head_only) out += r.body;
  return out;
}

// There is no Content-Length, as the whole size is not known yet. The chunks mark the end of the
// body; without them only the closing of the connection does, so `close` has to be set then.
std::string StreamHead(const HttpResponse& r, bool close, bool chunked) {
  return "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(ReasonPhrase(r.status)) +
         "\r\nContent-Type: " + r.content_type + (chunked ? "\r\nTransfer-Encoding: chunked" : "") +
         "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-cache, private\r\nConnection: " +
         (close ? "close" : "keep-alive") + "\r\n" + ExtraHeaders(r) + "\r\n";
}

HttpResponse ErrorText(int status) {
  std::string text = status == 413   ? "request body too large\n"
                     : status == 404 ? "404 page not found\n"
                                     : Sprintf("HTTP status %d\n", status);
  return {status, "text/plain; charset=utf-8", std::move(text)};
}

}  // namespace tessaly::kube::http_detail
