/*
 * Tests FakeClient against a real in-process Store, using Widget as the typed kind. They check
 * that objects are copied both ways, how lists are filtered and ordered, where unknown kinds are
 * refused, and what the informer source gives for lists, watches and undecodable documents. Many
 * expectations rest on the store's version counter: in a fresh store the first write gets 1 and
 * each later write adds one, so adding or reordering writes changes the expected numbers.
 */
#include "kube/testing/fake_client.h"

#include <gtest/gtest.h>

#include "kube/testing/test_fixture.h"

namespace tessaly::kube::testing {
namespace {

// An empty subclass, so that these tests run under their own suite name while sharing the store
// fixture.
class FakeClientTest : public StoreFixture {};

// An error converts to true, so ASSERT_FALSE around a client call means that it succeeded.
TEST_F(FakeClientTest, ObjectsAreIndependentCopies) {
  Widget w = NewWidget("w");
  w.spec.settings = {{"a", "1"}};
  ASSERT_FALSE(client_->Create(w));
  w.spec.settings["b"] = "2";  // not sent

  Widget read;
  ASSERT_FALSE(client_->Get(KeyOf(w), read));
  EXPECT_EQ(read.spec.settings, (std::map<std::string, std::string>{{"a", "1"}}));

  // Reading into an object that holds other data replaces all of it.
  Widget used = NewWidget("other");
  used.spec.settings = {{"stale", "x"}};
  used.labels = {{"stale", "x"}};
  // `used` starts with another name, a setting and a label, none of which the stored widget has,
  // so any of them left over would show that the read merged instead of replacing.
  ASSERT_FALSE(client_->Get(KeyOf(w), used));
  EXPECT_EQ(used.spec.settings, read.spec.settings);
  EXPECT_TRUE(used.labels.empty());
  EXPECT_EQ(used.name, "w");

  // A failed read leaves the object as it was.
  Widget kept = read;
  // The lookup fails in the store, before the client resets the target, which is why the old name
  // survives.
  EXPECT_TRUE(IsNotFound(client_->Get({"ns", "missing"}, kept)));
  EXPECT_EQ(kept.name, "w");
}

TEST_F(FakeClientTest, ListsByNamespaceAndLabels) {
  // Created out of order on purpose, so that the sorted results below cannot come from insertion
  // order.
  for (const auto& [ns, name, tier] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"b", "x", "web"}, {"a", "z", "web"}, {"a", "y", "db"}, {"b", "a", "web"}}) {
    Widget w = NewWidget(name, ns);
    w.labels = {{"tier", tier}, {"app", "shop"}};
    ASSERT_FALSE(client_->Create(w));
  }
  // The checks inside run for each query, the ones with no matches included.
  auto names = [&](const ListOptions& opts) {
    WidgetList list;
    list.items.emplace_back();  // dropped by the read
    EXPECT_FALSE(client_->List(list, opts));
    EXPECT_EQ(list.kind, "WidgetList");
    // Four creates bring the store to version 4. A list reports the store's version and not that
    // of its newest item, so even the empty list of namespace c says 4.
    EXPECT_EQ(list.resource_version, "4");
    std::vector<std::string> out;
    for (const Widget& w : list.items) out.push_back(w.namespace_ + "/" + w.name);
    return out;
  };
  // The order is by namespace first and then by name, so b/a comes after a/z.
  EXPECT_EQ(names({}), (std::vector<std::string>{"a/y", "a/z", "b/a", "b/x"}));
  EXPECT_EQ(names({"a", {}}), (std::vector<std::string>{"a/y", "a/z"}));
  EXPECT_EQ(names({"", {{"tier", "web"}}}), (std::vector<std::string>{"a/z", "b/a", "b/x"}));
  EXPECT_EQ(names({"b", {{"tier", "web"}, {"app", "shop"}}}),
            (std::vector<std::string>{"b/a", "b/x"}));
  // Labels must all match: every widget has app=shop, so tier=web with app=other selects nothing.
  EXPECT_TRUE(names({"", {{"tier", "web"}, {"app", "other"}}}).empty());
  EXPECT_TRUE(names({"c", {}}).empty());

  core::v1::PodList pods;
  // A kind that is served but has no objects gives an empty list and no error.
  EXPECT_FALSE(client_->List(pods));
  EXPECT_TRUE(pods.items.empty());

  // The list document for a server to send.
  const std::optional<ResourceType> type = store_->FindKind(kWidgetKind);
  ASSERT_TRUE(type.has_value());
  StoreList list = store_->List(kWidgetKind, {"a", {{"tier", "db"}}}).value();
  WidgetList decoded;
  ASSERT_FALSE(decoded.UnmarshalJson(Store::ListDocument(*type, list)));
  EXPECT_EQ(decoded.api_version, "test.qel.vorn/v1");
  EXPECT_EQ(decoded.kind, "WidgetList");
  // y was the third object written, yet the document carries the store's version, 4.
  EXPECT_EQ(decoded.resource_version, "4");
  ASSERT_EQ(decoded.items.size(), 1u);
  EXPECT_EQ(decoded.items[0].name, "y");
}

TEST_F(FakeClientTest, KindsComeFromTheScheme) {
  // A type the scheme does not know is refused before anything is sent.
  Scheme core_only;
  ASSERT_FALSE(core::v1::AddToScheme(core_only));
  FakeClient narrow(*store_, core_only);
  Widget w = NewWidget("w");
  EXPECT_FALSE(narrow.Create(w).ok());
  // The count of writes shows that the refusal came before the store was reached.
  EXPECT_EQ(store_->Writes().size(), 0u);

  // A kind the store does not serve is a no-match.
  Store empty;
  // This scheme does know Widget, so the kind resolves and it is the store that refuses it.
  FakeClient unserved(empty, scheme_);
  EXPECT_TRUE(IsNoMatch(unserved.Create(w)));
  WidgetList list;
  EXPECT_TRUE(IsNoMatch(unserved.List(list)));
  EXPECT_TRUE(IsNoMatch(unserved.Get({"ns", "w"}, w)));
}

TEST_F(FakeClientTest, InformerSource) {
  // The returned copy is kept because it carries the version the store assigned, which the update
  // further down sends back.
  Widget a = Created(NewWidget("a", "one"));
  Created(NewWidget("b", "two"));
  Result<ListResult> list = client_->ListKind(kWidgetKind, "", {});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->items.size(), 2u);
  // The items are typed as Object; the cast proves that the scheme made real Widgets.
  EXPECT_NE(dynamic_cast<Widget*>(list->items[0].get()), nullptr);
  EXPECT_EQ(list->items[1]->GetObjectMeta().name, "b");
  EXPECT_EQ(list->resource_version, "2");
  // Each item comes with the stored document it was decoded from.
  ASSERT_EQ(list->raw.size(), 2u);
  EXPECT_EQ(*list->raw[0], store_->Get(kWidgetKind, "one", "a").value());
  EXPECT_EQ(*list->raw[1], store_->Get(kWidgetKind, "two", "b").value());
  EXPECT_EQ(client_->ListKind(kWidgetKind, "one", {}).value().items.size(), 1u);

  // Watching from the list's version, 2, leaves out both creates, so the first event is the
  // update, with version 3.
  Result<std::unique_ptr<WatchStream>> watch =
      client_->WatchKind(kWidgetKind, "", list->resource_version, {});
  ASSERT_TRUE(watch.has_value());
  a.spec.size = 3;
  ASSERT_FALSE(client_->Update(a));
  Result<WatchEvent> event = NextWithin(**watch);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::kModified);
  EXPECT_EQ(event->resource_version, "3");
  auto* widget = dynamic_cast<Widget*>(event->object.get());
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->spec.size, 3);
  ASSERT_NE(event->raw, nullptr);
  EXPECT_EQ(*event->raw, store_->Get(kWidgetKind, "one", "a").value());
  (*watch)->Close();
  // The token passed here can never be stopped, so the call returns only because the stream is
  // closed.
  EXPECT_EQ((*watch)->Next({}).error(), ErrWatchClosed);

  // Too old a version: the stream says so with an ERROR event, as a server does, and ends.
  StoreOptions o = Options();
  o.history_size = 1;
  // Replaces both store and client, so version numbers start again at 1.
  Reopen(o);
  Widget w = Created(NewWidget("w"));
  w.spec.size = 2;
  ASSERT_FALSE(client_->Update(w));
  w.spec.size = 3;
  ASSERT_FALSE(client_->Update(w));
  // The create and two updates give versions 1, 2 and 3. A watch from 1 would need the events 2
  // and 3, but the history keeps only one.
  Result<std::unique_ptr<WatchStream>> old = client_->WatchKind(kWidgetKind, "", "1", {});
  ASSERT_TRUE(old.has_value());
  event = NextWithin(**old);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::kError);
  EXPECT_TRUE(IsGone(event->error));
  EXPECT_EQ(event->object, nullptr);
  // The error is given once; with no store watch behind it the stream then ends.
  EXPECT_EQ((*old)->Next({}).error(), ErrWatchClosed);
  // A kind that is not served fails the call itself instead of giving a stream with an error
  // event.
  EXPECT_TRUE(IsNoMatch(client_->WatchKind({"x.io", "v1", "Thing"}, "", "", {}).error()));
}

TEST_F(FakeClientTest, UndecodableObjectsAreNamedAndSkippedByTheInformerSource) {
  // A document the typed object cannot hold (spec.size is a text), between two good ones.
  Widget a = Created(NewWidget("a"));
  // Written straight to the store as text, since a Widget could not hold this size. The store
  // accepts it, so the refusal comes only when a client decodes it.
  ASSERT_TRUE(
      store_->Create(kWidgetKind, "ns", R"({"metadata":{"name":"b"},"spec":{"size":"big"}})")
          .has_value());
  Created(NewWidget("c"));
  const std::string want = "unable to decode Widget ns/b: ";

  // Reads of the client fail with an error that names the object.
  Widget w;
  const Error get = client_->Get({"ns", "b"}, w);
  // rfind with position 0 tests for a prefix. The rest of the message is the decoder's own wording
  // and is left open.
  EXPECT_EQ(get.Message().rfind(want, 0), 0u) << get.Message();
  WidgetList all;
  const Error list_err = client_->List(all);
  EXPECT_EQ(list_err.Message().rfind(want, 0), 0u) << list_err.Message();

  // The informer source delivers the others and names the one left out.
  Result<ListResult> list = client_->ListKind(kWidgetKind, "", {});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0]->GetObjectMeta().name, "a");
  EXPECT_EQ(list->items[1]->GetObjectMeta().name, "c");
  ASSERT_EQ(list->raw.size(), 2u);  // the documents of the items that decoded
  EXPECT_EQ(*list->raw[1], store_->Get(kWidgetKind, "ns", "c").value());
  // The version covers the skipped object too: b took 2 and c took 3, so a watch from here does
  // not meet b's create again.
  EXPECT_EQ(list->resource_version, "3");
  ASSERT_EQ(list->undecodable.size(), 1u);
  EXPECT_EQ(list->undecodable[0].key, (ObjectKey{"ns", "b"}));
  EXPECT_EQ(list->undecodable[0].error.Message().rfind(want, 0), 0u)
      << list->undecodable[0].error.Message();

  // A watch names the event's object instead of breaking, and goes on with the next event.
  Result<std::unique_ptr<WatchStream>> watch =
      client_->WatchKind(kWidgetKind, "", list->resource_version, {});
  ASSERT_TRUE(watch.has_value());
  // The size is now a list, which still does not decode. The document names version 2, the one b
  // got at its creation, and the update becomes version 4.
  ASSERT_TRUE(store_
                  ->Update(kWidgetKind, "ns", "b",
                           R"({"metadata":{"name":"b","resourceVersion":"2"},"spec":{"size":[1]}})")
                  .has_value());
  a.spec.size = 5;
  ASSERT_FALSE(client_->Update(a));
  Result<WatchEvent> event = NextWithin(**watch);
  ASSERT_TRUE(event.has_value()) << event.error().Message();
  EXPECT_EQ(event->type, EventType::kModified);
  EXPECT_EQ(event->object, nullptr);
  EXPECT_EQ(event->raw, nullptr);
  // The version is given even without an object, so a watcher can move past this event instead of
  // meeting it again.
  EXPECT_EQ(event->resource_version, "4");
  ASSERT_TRUE(event->undecodable.has_value());
  EXPECT_EQ(event->undecodable->key, (ObjectKey{"ns", "b"}));
  EXPECT_EQ(event->undecodable->error.Message().rfind(want, 0), 0u)
      << event->undecodable->error.Message();
  // The update of `a`, version 5, was made after the bad one and still arrives on the same stream.
  event = NextWithin(**watch);
  ASSERT_TRUE(event.has_value()) << event.error().Message();
  EXPECT_FALSE(event->undecodable.has_value());
  auto* widget = dynamic_cast<Widget*>(event->object.get());
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->spec.size, 5);
  EXPECT_EQ(event->resource_version, "5");
}

}  // namespace
}  // namespace tessaly::kube::testing
