/*
 * Builds and searches the shared error nodes, prints numbers and errors as plain text, and runs
 * the formatter behind the system's messages. New and Wrap go through Make, the one place here
 * that creates a node. Format reads its arguments from left to right, and mistakes in a format
 * show up as "%!" marks in the text instead of stopping it. Errors printed with "%w" are collected
 * on the way, and MakeError attaches such a list to the finished message.
 */
#include "utils/error/error.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessaly {

namespace {
// Message returns a reference, so an empty error needs a string that outlives the call.
const std::string kEmpty;
}  // namespace

Error Error::Make(std::string message, std::vector<Error> causes,
                  std::shared_ptr<const void> payload, const std::type_info* type) {
  // Empty causes go before the node is built, as it cannot change afterwards; Causes therefore
  // never yields an empty error.
  std::erase_if(causes, [](const Error& e) { return !e; });
  Error err;
  err.node_ = std::make_shared<const Node>(
      Node{std::move(message), std::move(causes), std::move(payload), type});
  return err;
}

// Each call makes a new node, so two errors with the same text are still not equal.
Error Error::New(std::string message) { return Make(std::move(message), {}, nullptr, nullptr); }

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  return Make(std::move(message), std::move(causes), nullptr, nullptr);
}

const std::string& Error::Message() const noexcept { return node_ ? node_->message : kEmpty; }

std::span<const Error> Error::Causes() const noexcept {
  if (!node_) return {};
  return node_->causes;
}

bool Is(const Error& err, const Error& target) noexcept {
  // This comes before the empty check so that two empty errors match. After it, an empty side on
  // its own can only mean no.
  if (err == target) return true;
  if (!err || !target) return false;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

namespace plain {

void AppendInt(std::string& out, std::int64_t v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// Shortest round-trip digits, printed with an exponent when the decimal exponent is below -4 or at
// least 6, the exponent written with a sign and at least two digits.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double:
  // 1234.5 becomes "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr);  // [-]d[.ddd]e[+-]dd
  const auto e_pos = sci.find('e');
  // atoi needs a terminated string, which the view into buf is not, hence the copy. It accepts the
  // leading plus sign.
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string_view mantissa = sci.substr(0, e_pos);
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  // One million prints as "1e+06" and 0.000015 as "1.5e-05"; the zero is added by hand because
  // AppendInt does not pad.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int abs_exp = exp < 0 ? -exp : exp;
    if (abs_exp < 10) out += '0';
    AppendInt(out, abs_exp);
    return;
  }
  // 0.00123 has the digits "123" and the exponent -3, so two zeros follow the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // For 1234.5 the exponent 3 gives four integer digits, and the fifth goes behind the point. 1200
  // has only the digits "12" and is filled up with two zeros.
  const auto int_digits = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
}

void AppendError(std::string& out, const Error& err) {
  if (!err) {
    out += "<nil>";
  } else {
    out += err.Message();
  }
}

}  // namespace plain

namespace format_detail {

namespace {

// Marks an argument that does not suit its verb: a type name T and the text abc under "%d" give
// "%!d(T=abc)". A missing or empty error has no text to show and prints "<nil>" instead.
void Mismatch(std::string& out, char verb, const FormatArg& arg) {
  out += "%!";
  out += verb;
  out += '(';
  if (arg.kind == FormatArg::Kind::kError && (arg.error == nullptr || !*arg.error)) {
    out += "<nil>";
  } else {
    out += arg.type_name.empty() ? std::string_view("value") : arg.type_name;
    out += '=';
    out += arg.kind == FormatArg::Kind::kError ? arg.error->Message() : arg.text;
  }
  out += ')';
}

}  // namespace

// `wrapped` may be null, in which case "%w" still prints the text but keeps no cause.
std::string Format(std::string_view format, std::span<const FormatArg> args,
                   std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Nothing is consumed here, so later verbs are marked as missing too, while the literal text
    // between them is still printed.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when its verb turns out to be unknown or unsuitable, which
    // keeps later verbs paired with their own arguments.
    const FormatArg& arg = args[next++];
    using K = FormatArg::Kind;
    switch (verb) {
      case 'v':
        if (arg.kind == K::kError) {
          plain::AppendError(out, *arg.error);
        } else {
          out += arg.text;
        }
        break;
      // Strict about kinds: a number is marked as a mismatch, and so is an empty error, which "%v"
      // would print as a bare "<nil>".
      case 's':
        if (arg.kind == K::kError && *arg.error) {
          out += arg.error->Message();
        } else if (arg.kind == K::kText || arg.kind == K::kOther) {
          out += arg.text;
        } else {
          Mismatch(out, verb, arg);
        }
        break;
      case 'd':
        if (arg.kind == K::kInt || arg.kind == K::kUint || arg.kind == K::kOther) {
          out += arg.text;
        } else {
          Mismatch(out, verb, arg);
        }
        break;
      case 'w':
        if (arg.kind == K::kError && *arg.error) {
          out += arg.error->Message();
          // The copy shares the node, so Is and As can find the original error through the
          // finished one.
          if (wrapped != nullptr) wrapped->push_back(*arg.error);
        } else {
          Mismatch(out, verb, arg);
        }
        break;
      default:
        out += "%!";
        out += verb;
        out += '(';
        out += arg.text;
        out += ')';
        break;
    }
  }
  // Arguments left over are listed with their types, for instance "%!(EXTRA T=5)" for a type name
  // T and the text 5, so a missing verb does not hide a value.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t j = next; j < args.size(); ++j) {
      if (j > next) out += ", ";
      const FormatArg& arg = args[j];
      out += arg.type_name.empty() ? std::string_view("value") : arg.type_name;
      out += '=';
      if (arg.kind == FormatArg::Kind::kError) {
        plain::AppendError(out, *arg.error);
      } else {
        out += arg.text;
      }
    }
    out += ')';
  }
  return out;
}

Error MakeError(std::string message, std::vector<Error> wrapped) {
  return Error::Wrap(std::move(message), std::move(wrapped));
}

}  // namespace format_detail

}  // namespace tessaly
