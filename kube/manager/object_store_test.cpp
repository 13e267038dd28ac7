#include "kube/manager/object_store.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaly::kube {
namespace {

using Strings = std::vector<std::string>;
using Labels = std::map<std::string, std::string>;

// A stored ConfigMap of a namespace and name at a version, with labels and a value.
detail::StoredObject Stored(const ObjectKey& key, const std::string& version,
                            const Labels& labels = {}, const std::string& value = "v") {
  meta::v1::ObjectMeta meta;
  meta.namespace_ = key.namespace_;
  meta.name = key.name;
  meta.resource_version = version;
  std::string doc = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"labels":{)";
  for (const auto& [k, v] : labels) {
    doc += "\"" + k + "\":\"" + v + "\",";
    meta.labels[k] = v;
  }
  if (!labels.empty()) doc.pop_back();
  doc += R"(},"name":")" + key.name + R"(","namespace":")" + key.namespace_ +
         R"(","resourceVersion":")" + version + R"("},"data":{"v":")" + value + R"("}})";
  return detail::StoredObject::Of(std::make_shared<const std::string>(doc), meta);
}

// The keys of a list, and its documents.
Strings Keys(const detail::ObjectStore& store, std::string_view ns, const Labels& labels = {}) {
  std::vector<ObjectKey> keys;
  store.List(ns, labels, nullptr, &keys);
  Strings out;
  for (const ObjectKey& k : keys) out.push_back(k.String());
  return out;
}

// Reads by key find what the writes left, through the growth of the key index, removals from
// the middle of its runs and a replace of the whole content.
TEST(ObjectStoreTest, ReadsByKeyFindEveryObjectThroughPutsRemovesAndReplaces) {
  detail::ObjectStore store({});
  std::map<ObjectKey, std::string> held;  // key -> version
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int i = 0; i < 1200; ++i) {
      for (const char* ns : {"a", "b"}) {
        const ObjectKey key{ns, "object-" + std::to_string(i)};
        const auto it = held.find(key);
        const detail::ObjectStore::Held peek = store.Peek(key);
        if (it == held.end()) {
          ASSERT_EQ(store.Get(key), nullptr) << key.String();
          ASSERT_EQ(peek.document, nullptr) << key.String();
        } else {
          ASSERT_NE(store.Get(key), nullptr) << key.String();
          ASSERT_EQ(peek.resource_version, it->second) << key.String();
        }
      }
    }
  };
  for (int i = 0; i < 1000; ++i) {
    for (const char* ns : {"a", "b"}) {
      const ObjectKey key{ns, "object-" + std::to_string(i)};
      store.Put(key, Stored(key, "1"), "");
      held[key] = "1";
    }
  }
  check("after the puts");
  for (int i = 0; i < 1000; i += 3) {
    const ObjectKey key{"a", "object-" + std::to_string(i)};
    ASSERT_NE(store.Remove(key, ""), nullptr);
    held.erase(key);
  }
  for (int i = 1; i < 1000; i += 7) {
    const ObjectKey key{"b", "object-" + std::to_string(i)};
    store.Put(key, Stored(key, "2"), "");  // in place
    held[key] = "2";
  }
  check("after removes and puts in place");
  detail::ObjectStore::Objects fresh;
  std::map<ObjectKey, std::string> kept;
  for (int i = 500; i < 1200; ++i) {
    const ObjectKey key{"b", "object-" + std::to_string(i)};
    fresh.emplace(key, Stored(key, "3"));
    kept[key] = "3";
  }
  store.Replace(std::move(fresh), {}, "9");
  held = kept;
  check("after a replace");
  for (int i = 0; i < 1200; ++i) {
    const ObjectKey key{"b", "object-" + std::to_string(i)};
    store.Remove(key, "");
    held.erase(key);
  }
  check("emptied");
  const ObjectKey last{"a", "object-1"};
  store.Put(last, Stored(last, "4"), "");
  held[last] = "4";
  check("one put again");
}

// Puts and removes move the version on (an empty one leaves it), hand back what they replaced or
// took out, and reads see each change at once; a replace swaps the whole content and counts a
// list.
TEST(ObjectStoreTest, WritesChangeWhatReadsSeeAndTheVersion) {
  detail::ObjectStore store({});
  EXPECT_EQ(store.Put({"ns", "a"}, Stored({"ns", "a"}, "1"), "1"), nullptr);
  const std::shared_ptr<const std::string> first = store.Get({"ns", "a"});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(store.Put({"ns", "a"}, Stored({"ns", "a"}, "2"), ""), first);
  EXPECT_EQ(store.ResourceVersion(), "1");
  EXPECT_EQ(store.Put({"ns", "b"}, Stored({"ns", "b"}, "3"), "3"), nullptr);
  EXPECT_EQ(store.Peek({"ns", "a"}).resource_version, "2");
  const std::shared_ptr<const std::string> b = store.Get({"ns", "b"});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(store.Remove({"ns", "b"}, "4"), b);
  EXPECT_EQ(store.Get({"ns", "b"}), nullptr);
  EXPECT_EQ(store.Remove({"ns", "never"}, "5"), nullptr);
  store.SetVersion("");
  EXPECT_EQ(store.ResourceVersion(), "5");
  store.SetVersion("6");
  EXPECT_EQ(store.ResourceVersion(), "6");
  EXPECT_EQ(store.Lists(), 0u);

  detail::ObjectStore::Objects fresh;
  fresh.emplace(ObjectKey{"ns", "c"}, Stored({"ns", "c"}, "7"));
  store.Replace(std::move(fresh), {}, "7");
  EXPECT_EQ(Keys(store, ""), Strings{"ns/c"});
  const detail::ObjectStore::Held held = store.Peek({"ns", "a"});
  EXPECT_EQ(held.document, nullptr);
  EXPECT_EQ(held.cache_version, "7");
  EXPECT_EQ(held.lists, 1u);
}

// A replace tells the differences in key order before the new content is in, and an object it is
// told to keep stays as it was, without a difference.
TEST(ObjectStoreTest, ReplaceTellsTheDifferencesAndKeepsWhatItIsTold) {
  detail::ObjectStore store({"owner"});
  for (const std::string name : {"a", "b", "d", "k"}) {
    store.Put({"ns", name}, Stored({"ns", name}, "1", {{"owner", "u1"}}), "1");
  }
  const std::shared_ptr<const std::string> kept = store.Get({"ns", "k"});
  const std::shared_ptr<const std::string> old_a = store.Get({"ns", "a"});
  const std::shared_ptr<const std::string> old_b = store.Get({"ns", "b"});
  detail::ObjectStore::Objects fresh;
  fresh.emplace(ObjectKey{"ns", "a"}, Stored({"ns", "a"}, "2", {{"owner", "u2"}}));
  fresh.emplace(ObjectKey{"ns", "c"}, Stored({"ns", "c"}, "2", {{"owner", "u1"}}));
  fresh.emplace(ObjectKey{"ns", "d"}, Stored({"ns", "d"}, "1", {{"owner", "u1"}}));
  const std::shared_ptr<const std::string> new_a = fresh.at({"ns", "a"}).document;
  Strings told;
  store.Replace(std::move(fresh), {{"ns", "k"}, {"ns", "gone"}}, "2",
                [&](const detail::ObjectStore::Change& c) {
                  EXPECT_EQ(store.ResourceVersion(), "1");  // before the new content
                  std::string text = std::string(EventTypeName(c.type)) + " " + c.key.String();
                  if (c.type == EventType::kModified) {
                    EXPECT_EQ(c.old_document, old_a);
                    EXPECT_EQ(c.document, new_a);
                  }
                  if (c.type == EventType::kDeleted) EXPECT_EQ(c.document, old_b);
                  told.push_back(text);
                });
  EXPECT_EQ(told, (Strings{"MODIFIED ns/a", "DELETED ns/b", "ADDED ns/c"}));
  EXPECT_EQ(store.Get({"ns", "k"}), kept);
  EXPECT_EQ(Keys(store, ""), (Strings{"ns/a", "ns/c", "ns/d", "ns/k"}));
  // The index is built anew with the content.
  EXPECT_EQ(Keys(store, "", {{"owner", "u1"}}), (Strings{"ns/c", "ns/d", "ns/k"}));
  EXPECT_EQ(Keys(store, "", {{"owner", "u2"}}), (Strings{"ns/a"}));
}

// A list of some parts selects them of the document the store holds at the time of the list: a
// changed document gives a selection of its new text; other parts select other members.
TEST(ObjectStoreTest, ListsOfPartsSelectOfTheDocumentsHeld) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "scanned");
    detail::ObjectStore store(indexed ? std::vector<std::string>{"owner"}
                                      : std::vector<std::string>{});
    store.Put({"a", "x"}, Stored({"a", "x"}, "1", {{"owner", "u1"}}, "one"), "1");
    store.Put({"a", "y"}, Stored({"a", "y"}, "2", {{"owner", "u1"}}, "two"), "2");
    store.Put({"b", "z"}, Stored({"b", "z"}, "3", {{"owner", "u1"}}, "three"), "3");
    const detail::Parts data({{"data"}});
    const Labels owner = {{"owner", "u1"}};
    std::string version;
    const auto first = store.List("a", owner, &version, nullptr, &data);
    EXPECT_EQ(version, "3");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(*first[0],
              R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x","namespace":"a",)"
              R"("resourceVersion":"1"},"data":{"v":"one"}})");

    store.Put({"a", "y"}, Stored({"a", "y"}, "4", {{"owner", "u1"}}, "four"), "4");
    const auto changed = store.List("a", owner, nullptr, nullptr, &data);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(*changed[0], *first[0]);
    EXPECT_NE(changed[1]->find("four"), std::string::npos);
    const detail::Parts labels(std::vector<std::vector<std::string>>{{"metadata", "labels"}});
    const auto other = store.List("a", owner, nullptr, nullptr, &labels);
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0]->find("one"), std::string::npos);
    EXPECT_NE(other[0]->find(R"("labels":{"owner":"u1"})"), std::string::npos);
    // Whole documents are the stored ones.
    EXPECT_EQ(store.List("b", {}).at(0), store.Get({"b", "z"}));
  }
}

TEST(NumericVersionTest, DecimalNumbersOnly) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", std::nullopt},
      {"", std::nullopt},
      {"042", std::nullopt},
      {"4a", std::nullopt},
      {"-1", std::nullopt},
      {"9999999999999999999", 9999999999999999999ULL},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detail::NumericVersion(text), want) << text;
}

}  // namespace
}  // namespace tessaly::kube
