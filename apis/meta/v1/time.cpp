/*
 * Converts between RFC 3339 text, JSON and a count of seconds since 1970 plus nanoseconds. Parse
 * checks the fields, turns the date into a day number with DaysFromCivil, subtracts the zone
 * offset and builds the value through Unix; Rfc3339 goes back through CivilFromDays. Unix brings
 * nanoseconds into the range 0 to 999999999, which the default comparisons and IsZero rely on. The
 * JSON codec adds the mapping between null and the zero time.
 */
#include "apis/meta/v1/time.h"

#include <chrono>

#include "apis/record/json_io.h"

namespace tessaly::meta::v1 {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and needs no special
  // case. 1970-01-01 is day 306 of year 1969, which is day 719468 from the start of the count,
  // hence the constant subtracted at the end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor; yoe then
  // stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the last term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the previous year, so they get the calendar year back
  // here.
  y += m <= 2;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; Parse tests that before calling.
unsigned DaysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at text[pos].
bool Digits(std::string_view text, std::size_t& pos, int n, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i, ++pos) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    out = out * 10 + (text[pos] - '0');
  }
  return true;
}

std::string Pad(std::int64_t v, std::size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

}  // namespace

Time Time::Unix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // The remainder has the sign of the dividend, so a negative one borrows a second: Unix(5, -1)
  // becomes 4 seconds and 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Time Time::Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return Unix(ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000));
}

Result<Time> Time::Parse(std::string_view text) {
  auto bad = [&]() {
    return Fail(Error::New("invalid RFC 3339 time \"" + std::string(text) + "\""));
  };
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each separator test follows a length check in the same chain, so a short text ends in bad()
  // before text[pos] is read.
  if (!Digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
      !Digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
      !Digits(text, pos, 2, day) || pos >= text.size() || text[pos++] != 'T' ||
      !Digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
      !Digits(text, pos, 2, minute) || pos >= text.size() || text[pos++] != ':' ||
      !Digits(text, pos, 2, second)) {
    return bad();
  }
  // The order matters: the month is known to be valid before DaysIn uses it. A second of 60 is
  // refused, so leap seconds are not accepted.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > DaysIn(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  std::int32_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    int n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, which truncates the fraction and keeps nanos
      // within int32. Shorter fractions are scaled up below: ".5" becomes 500000000.
      if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!Digits(text, pos, 2, oh) || pos >= text.size() || text[pos++] != ':' ||
        !Digits(text, pos, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is how far local time is ahead of UTC, so it is subtracted: 10:00:00+02:00 is
  // 08:00:00 UTC.
  return Unix(days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos);
}

std::string Time::Rfc3339() const {
  std::int64_t days = seconds_ / 86400;
  std::int64_t rest = seconds_ % 86400;
  // Times before 1970 need a floor as well: second -1 becomes day -1 with 86399 left, or
  // 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  return Pad(y, 4) + "-" + Pad(m, 2) + "-" + Pad(d, 2) + "T" + Pad(rest / 3600, 2) + ":" +
         Pad(rest / 60 % 60, 2) + ":" + Pad(rest % 60, 2) + "Z";
}

}  // namespace tessaly::meta::v1

namespace tessaly::record::json {

bool Codec<meta::v1::Time>::Read(Reader& r, meta::v1::Time& v) {
  const Reader::Token t = r.Peek();
  if (t == Reader::Token::kNull) {
    v = meta::v1::Time();
    return r.ReadNull();
  }
  if (t != Reader::Token::kString) return r.TypeMismatch("Time");
  std::string text;
  if (!r.ReadString(text)) return false;
  auto parsed = meta::v1::Time::Parse(text);
  if (!parsed) return r.FieldError(parsed.error().Message());
  // The value is assigned only after a successful parse, so a bad string leaves the old one in
  // place.
  v = *parsed;
  return true;
}

void Codec<meta::v1::Time>::Write(Writer& w, const meta::v1::Time& v) {
  if (v.IsZero()) {
    w.Null();
  } else {
    w.String(v.Rfc3339());
  }
}

}  // namespace tessaly::record::json
