/*
 * Checks names and labels with hand-written character scans and answers with a list of messages,
 * empty when the text is valid. The predicates decide; the patterns kept as strings are only
 * printed in the messages, so a rule that changes has to change in both places. Length and form
 * are checked apart, so one text can earn two messages. SubdomainErrors serves both object names
 * and the prefix of a label key.
 */
#include "kube/client/validation.h"

#include <initializer_list>

namespace tessaly::kube {

namespace {

constexpr std::string_view kQualifiedNameMessage =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character";
constexpr std::string_view kQualifiedNameFormat = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kLabelValueMessage =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', "
    "and must start and end with an alphanumeric character";
// The outer "?" lets the empty text match, the one difference from kQualifiedNameFormat.
// LabelValueErrors passes an empty value before the scan for the same reason.
constexpr std::string_view kLabelValueFormat = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";
constexpr std::string_view kSubdomainMessage =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', "
    "and must start and end with an alphanumeric character";
constexpr std::string_view kSubdomainFormat =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kLabelMessage =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and "
    "must "
    "start and end with an alphanumeric character";
constexpr std::string_view kLabelFormat = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
constexpr std::string_view kDns1035Message =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
    "alphabetic character, and end with an alphanumeric character";
constexpr std::string_view kDns1035Format = "[a-z]([-a-z0-9]*[a-z0-9])?";

// The message for a text that does not match a pattern, with examples, as the server writes it
// (each example followed by ", " and the next one by " or ").
std::string RegexError(std::string_view message, std::string_view format,
                       std::initializer_list<std::string_view> examples) {
  std::string out(message);
  out += " (e.g. ";
  bool first = true;
  for (std::string_view e : examples) {
    // Two examples a and b come out as 'a',  or 'b', with two blanks before the "or": one ends the
    // first example, the other begins the joint.
    if (!first) out += " or ";
    first = false;
    out += "'";
    out += e;
    out += "', ";
  }
  out += "regex used for validation is '";
  out += format;
  out += "')";
  return out;
}

std::string MaxLenError(std::size_t n) {
  return "must be no more than " + std::to_string(n) + " characters";
}

// Plain ASCII ranges, whatever the locale: the bytes of a multi-byte UTF-8 character are in none
// of them and so are refused.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// [a-z0-9]([-a-z0-9]*[a-z0-9])?, or with `first_alpha` [a-z] first.
bool IsDnsLabel(std::string_view s, bool first_alpha) {
  // The test for empty has to come first, as front() and back() need a character. With both ends
  // settled here, the loop below can admit '-' anywhere: a-b passes, -a and a- do not.
  if (s.empty() || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  if (first_alpha && !(s.front() >= 'a' && s.front() <= 'z')) return false;
  for (char c : s) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool IsSubdomain(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // Without a further dot the count stays larger than the text and substr takes the rest. An
    // empty piece fails as a label, which refuses a..b as well as a leading or trailing dot.
    const std::size_t dot = s.find('.', start);
    if (!IsDnsLabel(s.substr(start, dot - start), false)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool IsQualifiedNamePart(std::string_view s) {
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

std::vector<std::string> SubdomainErrors(std::string_view s) {
  std::vector<std::string> out;
  // Only the whole is bounded; the single labels between the dots have no length limit here.
  if (s.size() > 253) out.push_back(MaxLenError(253));
  if (!IsSubdomain(s)) {
    out.push_back(RegexError(kSubdomainMessage, kSubdomainFormat, {"example.com"}));
  }
  return out;
}

}  // namespace

std::vector<std::string> NameErrors(std::string_view name, NameRule rule, bool prefix) {
  // A copy, as its last character may be replaced. The length stays the same: the prefix web- is
  // checked as weba, four characters.
  std::string masked(name);
  // A generateName may end with "-": the generated characters follow it.
  if (prefix && !masked.empty() && masked.back() == '-') masked.back() = 'a';
  std::vector<std::string> out;
  switch (rule) {
    case NameRule::kSubdomain:
      return SubdomainErrors(masked);
    case NameRule::kLabel:
      if (masked.size() > 63) out.push_back(MaxLenError(63));
      if (!IsDnsLabel(masked, false)) {
        out.push_back(RegexError(kLabelMessage, kLabelFormat, {"my-name", "123-abc"}));
      }
      break;
    case NameRule::kDns1035:
      if (masked.size() > 63) out.push_back(MaxLenError(63));
      if (!IsDnsLabel(masked, true)) {
        out.push_back(RegexError(kDns1035Message, kDns1035Format, {"my-name", "abc-123"}));
      }
      break;
  }
  return out;
}

std::vector<std::string> LabelKeyErrors(std::string_view key) {
  std::vector<std::string> out;
  std::string_view name = key;
  const std::size_t slash = key.find('/');
  if (slash != std::string_view::npos) {
    // With a second slash it is unclear where the prefix ends, so the key gets this one message
    // and its parts are not looked at.
    if (key.find('/', slash + 1) != std::string_view::npos) {
      out.push_back("a qualified name " +
                    RegexError(kQualifiedNameMessage, kQualifiedNameFormat,
                               {"MyName", "my.name", "123-abc"}) +
                    " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      return out;
    }
    const std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (prefix.empty()) {
      out.push_back("prefix part must be non-empty");
    } else {
      for (const std::string& m : SubdomainErrors(prefix)) out.push_back("prefix part " + m);
    }
  }
  if (name.empty()) {
    // An empty name fails the form check below too, so example.com/ earns two messages: this one
    // and the one with the pattern.
    out.push_back("name part must be non-empty");
  } else if (name.size() > 63) {
    out.push_back("name part " + MaxLenError(63));
  }
  if (!IsQualifiedNamePart(name)) {
    out.push_back("name part " + RegexError(kQualifiedNameMessage, kQualifiedNameFormat,
                                            {"MyName", "my.name", "123-abc"}));
  }
  return out;
}

std::vector<std::string> LabelValueErrors(std::string_view value) {
  std::vector<std::string> out;
  if (value.size() > 63) out.push_back(MaxLenError(63));
  if (!value.empty() && !IsQualifiedNamePart(value)) {
    out.push_back(
        RegexError(kLabelValueMessage, kLabelValueFormat, {"MyValue", "my_value", "12345"}));
  }
  return out;
}

}  // namespace tessaly::kube
