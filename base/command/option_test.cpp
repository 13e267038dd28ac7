/*
 * Checks typed parsing, the exact error texts, and the lookup and ordering of an option set
 * through the public methods. References and pointers to options are kept while more are added, so
 * the tests also rely on options staying in place when the set grows. A short form of 0 means
 * none.
 */
#include "base/command/option.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessaly::command {
namespace {

TEST(Option, ParsesEachTypeAndMarksChanged) {
  OptionSet set;
  Option& port = set.AddUint("nameserver-port", 0, 53, "port");
  Option& requeue = set.AddDuration("requeue", 0, std::chrono::minutes(5), "period");
  Option& dry = set.AddBool("dry-run", 0, false, "noop");
  Option& year = set.AddInt("year", 0, 2026, "year");
  Option& kube = set.AddString("kubeconfig", 'k', "", "path");

  EXPECT_EQ(requeue.DefaultText(), "5m0s");
  EXPECT_EQ(port.DefaultText(), "53");
  EXPECT_FALSE(port.Changed());

  // 0x35 is 3 * 16 + 5 = 53, the same as the default, so Changed() has to reflect the call and not
  // a comparison of values.
  EXPECT_TRUE(port.Set("0x35").ok());
  EXPECT_EQ(port.AsUint(), 53u);
  EXPECT_TRUE(port.Changed());
  EXPECT_TRUE(requeue.Set("90s").ok());
  EXPECT_EQ(requeue.ValueText(), "1m30s");
  EXPECT_TRUE(dry.Set("T").ok());
  EXPECT_TRUE(dry.AsBool());
  EXPECT_TRUE(year.Set("-12").ok());
  EXPECT_EQ(year.AsInt(), -12);
  EXPECT_TRUE(kube.Set("/tmp/kc").ok());
  EXPECT_EQ(set.LookupShorthand('k'), &kube);

  kube.Reset();
  EXPECT_FALSE(kube.Changed());
  EXPECT_EQ(kube.AsString(), "");
}

TEST(Option, ReportsParserErrors) {
  OptionSet set;
  struct Case {
    Option* option;
    const char* text;
    const char* want;
  };
  // Twenty nines exceed the largest std::uint64_t, 18446744073709551615, while "-1" is a syntax
  // error because an unsigned option takes no minus sign.
  const Case cases[] = {
      {&set.AddUint("u", 0, 0, ""), "abc", "strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {&set.AddUint("u2", 0, 0, ""), "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {&set.AddUint("u3", 0, 0, ""), "99999999999999999999",
       "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
      {&set.AddInt("i", 0, 0, ""), "9223372036854775808",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {&set.AddBool("b", 0, false, ""), "yes",
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      // Quoted with escapes: a quote or line break in the text cannot end the message early.
      {&set.AddBool("b2", 0, false, ""), "y\"\n",
       R"(strconv.ParseBool: parsing "y\"\n": invalid syntax)"},
      {&set.AddDuration("d", 0, {}, ""), "5", "time: missing unit in duration \"5\""},
  };
  for (const auto& c : cases) {
    Error err = c.option->Set(c.text);
    EXPECT_EQ(err.Message(), c.want);
    // A rejected text must not count as set.
    EXPECT_FALSE(c.option->Changed());
  }
  // The same digits without the minus sign fail in the table above, since the negative range
  // reaches one further.
  Option* min = &set.AddInt("min", 0, 0, "");
  EXPECT_TRUE(min->Set("-9223372036854775808").ok());
  EXPECT_EQ(min->AsInt(), std::numeric_limits<std::int64_t>::min());
}

TEST(OptionSet, SortsByNameForHelp) {
  OptionSet set;
  set.AddString("log-level", 0, "warning", "");
  set.AddString("config", 'c', "", "");
  set.AddBool("dry-run", 0, false, "");
  std::vector<std::string> names;
  for (const Option* o : set.Sorted()) names.push_back(o->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"config", "dry-run", "log-level"}));
  // Sorted() orders a copy of the pointers, so the set itself still starts with the option added
  // first.
  EXPECT_EQ(set.All().front()->Name(), "log-level");
  EXPECT_EQ(set.Lookup("missing"), nullptr);
}

}  // namespace
}  // namespace tessaly::command
