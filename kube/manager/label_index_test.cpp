#include "kube/manager/label_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace tessaly::kube {
namespace {

// Labels held as places in the document select exactly as labels held as text; labels the
// document does not hold plainly (escapes, a key given twice with another value last) are held as
// text.
TEST(FlatLabelsTest, PlacesInTheDocumentSelectAsText) {
  const std::map<std::string, std::string> labels = {{"app", "db"}, {"tier", "gold"}, {"x", ""}};
  const std::vector<std::string> documents = {
      // Plain: held as places.
      R"({"kind":"Pod","metadata":{"name":"p","labels":{"x":"","app":"db","tier":"gold"}}})",
      // The value with an escape: held as text.
      R"({"metadata":{"labels":{"app":"db","tier":"g\u006fld","x":""}}})",
      // A key twice: the last value is the label's.
      R"({"metadata":{"labels":{"app":"web","tier":"gold","x":"","app":"db"}}})",
      // Not found at all (as for a document written from another state): text.
      R"({"metadata":{}})",
  };
  const std::vector<std::pair<std::map<std::string, std::string>, bool>> selectors = {
      {{}, true},
      {{{"app", "db"}}, true},
      {{{"app", "db"}, {"x", ""}}, true},
      {{{"tier", "gold"}}, true},
      {{{"app", "web"}}, false},
      {{{"app", "d"}}, false},
      {{{"ap", "db"}}, false},
      {{{"app", "db"}, {"zone", "1"}}, false},
      {{{"x", "y"}}, false},
  };
  const detail::FlatLabels text(labels);
  for (const std::string& doc : documents) {
    const detail::FlatLabels places(labels, doc);
    for (const auto& [selector, want] : selectors) {
      EXPECT_EQ(places.Hold(selector, doc), want) << doc << " " << selector.size();
      EXPECT_EQ(text.Hold(selector), want) << selector.size();
    }
  }
  const detail::FlatLabels none({}, documents[0]);
  EXPECT_TRUE(none.Hold({}, documents[0]));
  EXPECT_FALSE(none.Hold({{"app", "db"}}, documents[0]));
}

// A label's entries, in place and beyond: each added one is there until taken out, whatever the
// number, and taking out one that is not there changes nothing.
TEST(FewPointersTest, HoldsEveryEntryAcrossItsGrowth) {
  std::vector<int> values(9);
  detail::FewPointers<int> few;
  std::vector<const int*> want;
  const auto held = [&] {
    std::vector<const int*> got(few.begin(), few.end());
    std::sort(got.begin(), got.end());
    std::vector<const int*> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    return got == sorted && few.size() == want.size();
  };
  for (const int& v : values) {
    few.push_back(&v);
    want.push_back(&v);
    EXPECT_TRUE(held()) << want.size();
  }
  const int other = 0;
  few.erase_one(&other);
  EXPECT_TRUE(held());
  for (std::size_t i : {0u, 8u, 4u, 1u, 2u, 3u, 5u, 6u, 7u}) {
    few.erase_one(&values[i]);
    std::erase(want, &values[i]);
    EXPECT_TRUE(held()) << i;
  }
  EXPECT_TRUE(few.empty());
  few.push_back(&values[0]);  // grown once, it keeps its room
  EXPECT_EQ(few.size(), 1u);
}

// An entry of a test store: a name, its document and its labels (held as places in it).
struct Labelled {
  std::string name;
  std::string document;
  detail::FlatLabels labels;
};

std::vector<std::string> Names(const detail::LabelIndex<Labelled>::Entries* entries) {
  std::vector<std::string> out;
  if (entries == nullptr) return {"<not indexed>"};
  for (const Labelled* e : *entries) out.push_back(e->name);
  std::sort(out.begin(), out.end());
  return out;
}

// The index finds the entries by the rarest indexed label a selector names, passes over keys it
// does not index, and forgets an entry taken out with the labels it was added with.
TEST(LabelIndexTest, FindsTheEntriesOfTheRarestIndexedLabel) {
  const auto make = [](std::string name, const std::map<std::string, std::string>& labels) {
    std::string doc = R"({"metadata":{"labels":{)";
    for (const auto& [k, v] : labels) doc += "\"" + k + "\":\"" + v + "\",";
    if (!labels.empty()) doc.pop_back();
    doc += "}}}";
    detail::FlatLabels flat(labels, doc);  // places: offsets into the document
    return Labelled{std::move(name), std::move(doc), std::move(flat)};
  };
  std::list<Labelled> store;  // entries stay in place, as in a map
  store.push_back(make("a", {{"owner", "u1"}, {"team", "x"}}));
  store.push_back(make("b", {{"owner", "u1"}, {"team", "y"}}));
  store.push_back(make("c", {{"owner", "u2"}, {"team", "x"}}));
  store.push_back(make("d", {{"other", "u1"}}));
  store.push_back(make("e", {}));
  detail::LabelIndex<Labelled> index({"owner", "team"});
  for (const Labelled& e : store) index.Add(e, e.labels, e.document);
  EXPECT_TRUE(index.Indexed("owner"));
  EXPECT_FALSE(index.Indexed("owne"));

  using Strings = std::vector<std::string>;
  struct Case {
    std::map<std::string, std::string> selector;
    Strings want;
  };
  const Case cases[] = {
      {{{"owner", "u1"}}, {"a", "b"}},
      {{{"owner", "u1"}, {"team", "y"}}, {"b"}},  // the rarer of the two
      {{{"team", "x"}}, {"a", "c"}},
      {{{"owner", "u3"}}, {}},                 // carried by none
      {{{"owner", "u1"}, {"team", "z"}}, {}},  // one carried by none: no entry holds both
      {{{"other", "u1"}}, {"<not indexed>"}},  // not an indexed key
      {{}, {"<not indexed>"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(index.Rarest(c.selector)), c.want) << c.selector.size();
  }

  // Taken out: b no longer found, the last carrier of a label takes its list with it.
  const Labelled& b = *std::next(store.begin());
  index.Remove(b, b.labels, b.document);
  EXPECT_EQ(Names(index.Rarest({{"owner", "u1"}})), (Strings{"a"}));
  EXPECT_EQ(Names(index.Rarest({{"team", "y"}})), Strings{});
  index.Clear();
  EXPECT_EQ(Names(index.Rarest({{"owner", "u1"}})), Strings{});

  // A key given as a prefix indexes every key under it, each with its own value.
  std::list<Labelled> related;
  related.push_back(make("p", {{"dep.x/u1", ""}, {"dep.x/u2", ""}}));
  related.push_back(make("q", {{"dep.x/u2", ""}, {"dep.xy/u1", ""}}));
  detail::LabelIndex<Labelled> by_prefix({"dep.x/"});
  for (const Labelled& e : related) by_prefix.Add(e, e.labels, e.document);
  EXPECT_TRUE(by_prefix.Indexed("dep.x/u1"));
  EXPECT_FALSE(by_prefix.Indexed("dep.xy/u1"));
  const Case prefixed[] = {
      {{{"dep.x/u1", ""}}, {"p"}},
      {{{"dep.x/u2", ""}}, {"p", "q"}},
      {{{"dep.x/u2", "other"}}, {}},
      {{{"dep.x/u3", ""}}, {}},
      {{{"dep.xy/u1", ""}}, {"<not indexed>"}},
  };
  for (const Case& c : prefixed) {
    EXPECT_EQ(Names(by_prefix.Rarest(c.selector)), c.want) << c.selector.begin()->first;
  }
  by_prefix.Remove(related.front(), related.front().labels, related.front().document);
  EXPECT_EQ(Names(by_prefix.Rarest({{"dep.x/u1", ""}})), Strings{});
  EXPECT_EQ(Names(by_prefix.Rarest({{"dep.x/u2", ""}})), (Strings{"q"}));

  // Without keys the index holds nothing and names no selector.
  detail::LabelIndex<Labelled> none({});
  none.Add(store.front(), store.front().labels, store.front().document);
  EXPECT_EQ(Names(none.Rarest({{"owner", "u1"}})), (Strings{"<not indexed>"}));
}

}  // namespace
}  // namespace tessaly::kube
