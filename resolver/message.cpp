/*
 * Translates DNS messages between wire bytes and Message. Unpack decodes the header, then drives
 * one Reader through the questions and the three record sections, with ReadName following
 * compression pointers and DecodeData turning record data into text. Pack goes the other way
 * through NameToWire and writes names in full, without compression. Both directions share one
 * escaped text form for names, so a change to the escaping in AppendLabel has to be matched in
 * NameToWire. AnswersTo works on decoded records and keeps those that belong to the question.
 */
#include "resolver/message.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "resolver/ip_address.h"

namespace tessaly::resolver {

namespace {

// Id and flags take 2 bytes each and the four section counts 2 each: 2 + 2 + 4 * 2 = 12.
constexpr std::size_t kHeaderSize = 12;
// A name of at most 255 bytes has at most 127 labels; more pointers than that cannot add a label
// each, so a longer chain is refused before a loop check has to see it through.
constexpr std::size_t kMaxPointers = 126;

// Printable bytes that get a plain backslash. The dot matters most: unescaped, a dot inside a
// label would read as a label separator in NameToWire. Space lies outside the printable range
// tested in AppendLabel, but is caught here first and so becomes a backslash and a space instead
// of \032.
bool NeedsBackslash(std::uint8_t b) {
  switch (b) {
    case '.':
    case ' ':
    case '\'':
    case '@':
    case ';':
    case '(':
    case ')':
    case '"':
    case '\\':
      return true;
    default:
      return false;
  }
}

// Bytes outside 0x21 to 0x7e become a backslash and exactly three decimal digits, the width
// NameToWire insists on: byte 9 gives \009 and byte 200 gives \200.
void AppendLabel(std::string& out, std::span<const std::uint8_t> label) {
  for (std::uint8_t b : label) {
    if (NeedsBackslash(b)) {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 0x21 || b > 0x7e) {
      out += '\\';
      out += static_cast<char>('0' + b / 100);
      out += static_cast<char>('0' + b / 10 % 10);
      out += static_cast<char>('0' + b % 10);
    } else {
      out += static_cast<char>(b);
    }
  }
}

// Wraps ErrBadMessage, so callers can recognise a decoding failure whatever its detail says.
Error Malformed(std::string detail) { return Errorf("%w: %v", ErrBadMessage, detail); }

Error ShortAt(std::size_t offset, std::string_view what) {
  return Malformed(Sprintf("message ends at offset %d inside %v", offset, what));
}

// Sequential reads from a message, each checked against its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> msg) : msg_(msg) {}

  std::size_t offset() const { return offset_; }

  Result<std::uint16_t> U16(std::string_view what) {
    // Written as a subtraction because offset_ does not pass the end while reads succeed; the
    // remainder therefore cannot wrap.
    if (msg_.size() - offset_ < 2) return Fail(ShortAt(msg_.size(), what));
    // Network order, high byte first: 0x01 0x2c gives 300.
    std::uint16_t v = static_cast<std::uint16_t>(msg_[offset_] << 8 | msg_[offset_ + 1]);
    offset_ += 2;
    return v;
  }

  Result<std::uint32_t> U32(std::string_view what) {
    auto hi = U16(what);
    if (!hi) return Fail(hi.error());
    auto lo = U16(what);
    if (!lo) return Fail(lo.error());
    // The high half is widened before the shift, since a 16-bit value would be promoted to a
    // signed int and could overflow it.
    return static_cast<std::uint32_t>(*hi) << 16 | *lo;
  }

  // The result is a view into the message, valid as long as the caller's buffer is.
  Result<std::span<const std::uint8_t>> Bytes(std::size_t n, std::string_view what) {
    if (msg_.size() - offset_ < n) return Fail(ShortAt(msg_.size(), what));
    auto out = msg_.subspan(offset_, n);
    offset_ += n;
    return out;
  }

  // ReadName moves offset_ before it has checked the label, so after a failure offset_ may lie
  // past the end and the remainders computed in U16 and Bytes would wrap. Stop using the Reader
  // once this fails, as ReadQuestion and ReadRecord do.
  Result<std::string> Name() { return ReadName(msg_, offset_); }

 private:
  std::span<const std::uint8_t> msg_;
  std::size_t offset_ = 0;
};

Result<Question> ReadQuestion(Reader& in) {
  Question q;
  auto name = in.Name();
  if (!name) return Fail(name.error());
  q.name = std::move(*name);
  auto type = in.U16("question type");
  if (!type) return Fail(type.error());
  auto qclass = in.U16("question class");
  if (!qclass) return Fail(qclass.error());
  q.type = *type;
  q.qclass = *qclass;
  return q;
}

// Types whose data is a single name, which may be compressed in the message. Types not listed
// here, apart from addresses, keep their raw bytes and get hex text.
bool HoldsName(RecordType type) {
  return type == kTypeCNAME || type == kTypeNS || type == kTypePTR;
}

// Fills `data` (and for name types the uncompressed `rdata`) from the record data at
// [start, start + length) of the message.
Error DecodeData(std::span<const std::uint8_t> msg, std::size_t start, std::size_t length,
                 Record& rr) {
  // The caller must have checked that the range lies inside the message; ReadRecord does so
  // through Reader::Bytes.
  auto raw = msg.subspan(start, length);
  if (rr.type == kTypeA || rr.type == kTypeAAAA) {
    const std::size_t want = rr.type == kTypeA ? 4 : 16;
    if (length != want) {
      return Malformed(Sprintf("%v record with %d bytes of data", TypeName(rr.type), length));
    }
    IpAddress ip;
    // The family follows the record type and Parse is not involved, so an AAAA record with an
    // IPv4-mapped address stays IPv6.
    ip.family = rr.type == kTypeA ? IpAddress::Family::kV4 : IpAddress::Family::kV6;
    std::copy(raw.begin(), raw.end(), ip.bytes.begin());
    rr.rdata.assign(raw.begin(), raw.end());
    rr.data = ip.String();
    return {};
  }
  if (HoldsName(rr.type)) {
    std::size_t offset = start;
    // Needs the whole message, not just raw, because compression pointers count from the start of
    // the message.
    auto name = ReadName(msg, offset);
    if (!name) return name.error();
    // The name has to fill the data exactly. A lone pointer moves offset by 2, so it fits a length
    // of 2 and is refused with a length of 5.
    if (offset != start + length) {
      return Malformed(Sprintf("%v record data of %d bytes holds a name of %d bytes",
                               TypeName(rr.type), length, offset - start));
    }
    // Stores the expanded name, because a pointer would mean nothing once the record is packed
    // into another message.
    auto wire = NameToWire(*name);
    if (!wire) return Malformed(wire.error().Message());
    rr.rdata = std::move(*wire);
    rr.data = std::move(*name);
    return {};
  }
  rr.rdata.assign(raw.begin(), raw.end());
  static constexpr char kHex[] = "0123456789abcdef";
  // Generic form with length and hex digits: bytes 0a ff give "\# 2 0aff", and empty data gives
  // "\# 0" without a trailing space.
  rr.data = Sprintf("\\# %d", length);
  if (length > 0) rr.data += ' ';
  for (std::uint8_t b : raw) {
    rr.data += kHex[b >> 4];
    rr.data += kHex[b & 15];
  }
  return {};
}

Result<Record> ReadRecord(std::span<const std::uint8_t> msg, Reader& in) {
  Record rr;
  auto name = in.Name();
  if (!name) return Fail(name.error());
  rr.name = std::move(*name);
  auto type = in.U16("record type");
  if (!type) return Fail(type.error());
  auto rclass = in.U16("record class");
  if (!rclass) return Fail(rclass.error());
  auto ttl = in.U32("record TTL");
  if (!ttl) return Fail(ttl.error());
  auto length = in.U16("record data length");
  if (!length) return Fail(length.error());
  rr.type = *type;
  rr.rclass = *rclass;
  rr.ttl = *ttl;
  // Taken before Bytes moves on, since DecodeData needs the position in the message. Bytes also
  // leaves the reader at the next record whatever the type.
  const std::size_t start = in.offset();
  auto raw = in.Bytes(*length, "record data");
  if (!raw) return Fail(raw.error());
  if (Error err = DecodeData(msg, start, *length, rr)) return Fail(err);
  return rr;
}

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Error PutName(std::vector<std::uint8_t>& out, std::string_view name) {
  auto wire = NameToWire(name);
  if (!wire) return wire.error();
  out.insert(out.end(), wire->begin(), wire->end());
  return {};
}

Error PutCount(std::vector<std::uint8_t>& out, std::size_t n, std::string_view section) {
  // The count field has 16 bits; 65536 records would otherwise be announced as 0.
  if (n > 0xffff) return Errorf("dns: %d records in the %v section", n, section);
  PutU16(out, static_cast<std::uint16_t>(n));
  return {};
}

// Writes rdata as it stands and ignores the text in data, so changing data alone does not alter
// the packed record.
Error PutRecords(std::vector<std::uint8_t>& out, const std::vector<Record>& records) {
  for (const Record& rr : records) {
    if (Error err = PutName(out, rr.name)) return err;
    PutU16(out, rr.type);
    PutU16(out, rr.rclass);
    PutU16(out, static_cast<std::uint16_t>(rr.ttl >> 16));
    PutU16(out, static_cast<std::uint16_t>(rr.ttl));
    if (rr.rdata.size() > 0xffff) {
      return Errorf("dns: record data of %d bytes for %v", rr.rdata.size(), rr.name);
    }
    PutU16(out, static_cast<std::uint16_t>(rr.rdata.size()));
    out.insert(out.end(), rr.rdata.begin(), rr.rdata.end());
  }
  return {};
}

}  // namespace

std::string TypeName(RecordType type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypeNS:
      return "NS";
    case kTypeCNAME:
      return "CNAME";
    case kTypeSOA:
      return "SOA";
    case kTypePTR:
      return "PTR";
    case kTypeMX:
      return "MX";
    case kTypeTXT:
      return "TXT";
    case kTypeAAAA:
      return "AAAA";
    case kTypeSRV:
      return "SRV";
    default:
      return Sprintf("TYPE%d", type);
  }
}

std::string Record::String() const {
  std::string klass = rclass == kClassIN ? std::string("IN") : Sprintf("CLASS%d", rclass);
  return Sprintf("%v\t%d\t%v\t%v\t%v", name, ttl, klass, TypeName(type), data);
}

// Collects the unescaped bytes of a label and flushes them behind a length byte at each bare dot:
// "a.bc." becomes 1 a 2 b c 0, six bytes. The root "." is handled apart because its dot would
// count as an empty label. An empty string fails as not fully qualified.
Result<std::vector<std::uint8_t>> NameToWire(std::string_view name) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("%w \"%v\": %v", ErrBadName, name, why));
  };
  std::vector<std::uint8_t> out;
  if (name == ".") {
    out.push_back(0);
    return out;
  }
  std::vector<std::uint8_t> label;
  bool qualified = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Cleared for every character, so it ends up true just when the name finishes with a bare dot.
    // A final escaped dot is label content and does not qualify the name.
    qualified = false;
    if (c == '.') {
      if (label.empty()) return bad("empty label");
      if (label.size() > kMaxLabelLength) return bad("label longer than 63 bytes");
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      label.clear();
      qualified = true;
      continue;
    }
    if (c != '\\') {
      label.push_back(static_cast<std::uint8_t>(c));
      continue;
    }
    if (++i == name.size()) return bad("backslash at the end");
    // Checks the bound before reading, so the look-ahead for the second and third digit may run
    // past the end of the name.
    auto digit = [&](std::size_t k) { return k < name.size() && name[k] >= '0' && name[k] <= '9'; };
    if (!digit(i)) {
      label.push_back(static_cast<std::uint8_t>(name[i]));
      continue;
    }
    if (!digit(i + 1) || !digit(i + 2)) return bad("\\DDD escape without three digits");
    // \046 gives 46, the dot's byte, which goes into the label without ending it.
    int v = (name[i] - '0') * 100 + (name[i + 1] - '0') * 10 + (name[i + 2] - '0');
    if (v > 255) return bad("\\DDD escape above 255");
    label.push_back(static_cast<std::uint8_t>(v));
    // Stops on the third digit; the loop's own increment steps past it.
    i += 2;
  }
  if (!qualified) return bad("not fully qualified");
  out.push_back(0);
  // The limit covers the length bytes and the closing zero as well as the label bytes.
  if (out.size() > kMaxNameLength) return bad("longer than 255 bytes");
  return out;
}

// Here pos walks the labels and may jump, while offset reports where the name ends at its original
// place. For a name at 20 made of the label www and a pointer, the label takes 20 to 23, the
// pointer 24 and 25, and offset becomes 26. On failure offset may have changed already.
Result<std::string> ReadName(std::span<const std::uint8_t> msg, std::size_t& offset) {
  std::string name;
  std::size_t pos = offset;
  std::size_t wire_length = 0;
  std::array<std::size_t, kMaxPointers> targets{};
  std::size_t pointers = 0;
  for (;;) {
    if (pos >= msg.size()) return Fail(ShortAt(msg.size(), "a name"));
    const std::uint8_t c = msg[pos];
    switch (c & 0xc0) {
      case 0x00: {
        // After the first jump pos is somewhere else in the message, so offset must stay as the
        // pointer left it.
        if (pointers == 0) offset = pos + 1 + c;
        if (c == 0) {
          if (name.empty()) name = ".";
          return name;
        }
        if (msg.size() - pos - 1 < c) return Fail(ShortAt(msg.size(), "a label"));
        wire_length += 1 + c;
        // The extra 1 is the closing zero byte. Labels of 63, 63, 63 and 61 bytes take 64 * 3 + 62
        // = 254 and just fit with it; a last label of 62 is refused. Escapes do not count, as this
        // measures wire bytes and not text.
        if (wire_length + 1 > kMaxNameLength) {
          return Fail(Malformed(Sprintf("name at offset %d longer than 255 bytes", offset)));
        }
        AppendLabel(name, msg.subspan(pos + 1, c));
        name += '.';
        pos += 1 + c;
        break;
      }
      case 0xc0: {
        if (pos + 1 >= msg.size()) return Fail(ShortAt(msg.size(), "a compression pointer"));
        // The low six bits and the next byte form the offset: c0 0c points to 12, right behind the
        // header.
        const std::size_t target = (c & 0x3fu) << 8 | msg[pos + 1];
        if (pointers == 0) offset = pos + 2;
        if (target >= msg.size()) {
          return Fail(
              Malformed(Sprintf("compression pointer at offset %d to offset %d beyond the "
                                "end of the message (%d bytes)",
                                pos, target, msg.size())));
        }
        // Jumping twice to the same target would replay the same bytes without end. Forward
        // pointers are accepted as long as they do not repeat.
        if (std::find(targets.begin(), targets.begin() + pointers, target) !=
            targets.begin() + pointers) {
          return Fail(Malformed(Sprintf("compression pointer loop at offset %d", pos)));
        }
        // Must come before the store below, which would otherwise write past the end of targets.
        if (pointers == kMaxPointers) {
          return Fail(
              Malformed(Sprintf("more than %d compression pointers in a name", kMaxPointers)));
        }
        targets[pointers++] = target;
        pos = target;
        break;
      }
      // Top bits 01 and 10 are neither a plain label nor a pointer.
      default:
        return Fail(Malformed(Sprintf("unsupported label type %d at offset %d", c >> 6, pos)));
    }
  }
}

// Builds a query with one question and a random id. The name is not examined here, so a bad one is
// reported by Pack.
Result<Message> NewQuery(std::string name, RecordType type) {
  std::uint16_t id = 0;
  for (;;) {
    ssize_t n = getrandom(&id, sizeof id, 0);
    if (n == sizeof id) break;
    // An interrupted or short read goes round again; other errors end the attempt.
    if (n < 0 && errno != EINTR) {
      return Fail(Errorf("dns: no random message id: %v", std::strerror(errno)));
    }
  }
  Message msg;
  msg.header.id = id;
  msg.header.recursion_desired = true;
  msg.question.push_back(Question{std::move(name), type, kClassIN});
  return msg;
}

// The section counts come from the vectors, so they cannot disagree with what is written. Opcode
// and rcode are cut to four bits, which keeps a larger value from spilling into the flags beside
// it.
Result<std::vector<std::uint8_t>> Pack(const Message& msg) {
  const Header& h = msg.header;
  std::vector<std::uint8_t> out;
  out.reserve(512);
  PutU16(out, h.id);
  out.push_back(static_cast<std::uint8_t>((h.response ? 0x80 : 0) | (h.opcode & 0x0f) << 3 |
                                          (h.authoritative ? 0x04 : 0) | (h.truncated ? 0x02 : 0) |
                                          (h.recursion_desired ? 0x01 : 0)));
  out.push_back(static_cast<std::uint8_t>((h.recursion_available ? 0x80 : 0) | (h.zero ? 0x40 : 0) |
                                          (h.authenticated_data ? 0x20 : 0) |
                                          (h.checking_disabled ? 0x10 : 0) | (h.rcode & 0x0f)));
  if (Error err = PutCount(out, msg.question.size(), "question")) return Fail(err);
  if (Error err = PutCount(out, msg.answer.size(), "answer")) return Fail(err);
  if (Error err = PutCount(out, msg.authority.size(), "authority")) return Fail(err);
  if (Error err = PutCount(out, msg.additional.size(), "additional")) return Fail(err);
  for (const Question& q : msg.question) {
    if (Error err = PutName(out, q.name)) return Fail(err);
    PutU16(out, q.type);
    PutU16(out, q.qclass);
  }
  for (const auto* section : {&msg.answer, &msg.authority, &msg.additional}) {
    if (Error err = PutRecords(out, *section)) return Fail(err);
  }
  // Keeps the size within 16 bits, the width of the length prefix that DNS over TCP puts before a
  // message.
  if (out.size() > 0xffff) return Fail(Errorf("dns: message of %d bytes", out.size()));
  return out;
}

// Fails as a whole when a question or record is bad or cut short, even if the truncated flag is
// set, so callers do not get a partial message. Bytes after the last counted record are ignored.
Result<Message> Unpack(std::span<const std::uint8_t> wire) {
  if (wire.size() < kHeaderSize) {
    return Fail(Malformed(Sprintf("%d bytes, shorter than a header", wire.size())));
  }
  Message msg;
  Header& h = msg.header;
  h.id = static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);
  h.response = (wire[2] & 0x80) != 0;
  h.opcode = (wire[2] >> 3) & 0x0f;
  h.authoritative = (wire[2] & 0x04) != 0;
  h.truncated = (wire[2] & 0x02) != 0;
  h.recursion_desired = (wire[2] & 0x01) != 0;
  h.recursion_available = (wire[3] & 0x80) != 0;
  h.zero = (wire[3] & 0x40) != 0;
  h.authenticated_data = (wire[3] & 0x20) != 0;
  h.checking_disabled = (wire[3] & 0x10) != 0;
  h.rcode = wire[3] & 0x0f;

  // Steps over the id and flags decoded above. The size check at the top guarantees all 12 header
  // bytes, which is why the four counts are dereferenced without a test.
  Reader in(wire);
  (void)in.Bytes(4, "header");
  std::uint16_t counts[4];
  for (auto& n : counts) n = *in.U16("header");
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto q = ReadQuestion(in);
    if (!q) return Fail(q.error());
    msg.question.push_back(std::move(*q));
  }
  // Same order as the counts on the wire; counts[0] belongs to the questions, hence the s + 1
  // below.
  std::vector<Record>* sections[] = {&msg.answer, &msg.authority, &msg.additional};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rr = ReadRecord(wire, in);
      if (!rr) return Fail(rr.error());
      sections[s]->push_back(std::move(*rr));
    }
  }
  return msg;
}

// Keeps records owned by the question's name or by a name its CNAME records lead to. For a
// question x with x CNAME y, y A and z A, the chain is x, y and the z record is dropped. Record
// types are not compared with the question's, so the CNAME records stay too.
std::vector<Record> AnswersTo(const Question& question, std::vector<Record> answer) {
  const auto same = [](std::string_view a, std::string_view b) {
    // DNS names compare without regard to ASCII case; other bytes must match exactly.
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
             const auto lower = [](char c) {
               return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
             };
             return lower(x) == lower(y);
           });
  };
  // The names of the chain: the question's, then each CNAME target reached from one of them, in
  // whatever order the records come.
  std::vector<std::string> chain{question.name};
  const auto in_chain = [&](std::string_view name) {
    return std::ranges::any_of(chain, [&](const std::string& c) { return same(c, name); });
  };
  // One pass is not enough if y CNAME z comes before x CNAME y: the first pass adds y and the
  // second adds z. Names already in the chain are not added again, so a CNAME loop ends as well.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Record& rr : answer) {
      if (rr.type == kTypeCNAME && in_chain(rr.name) && !in_chain(rr.data)) {
        chain.push_back(rr.data);
        grew = true;
      }
    }
  }
  std::erase_if(answer, [&](const Record& rr) { return !in_chain(rr.name); });
  return answer;
}

}  // namespace tessaly::resolver
