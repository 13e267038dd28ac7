/*
 * Checks the lookups end to end against an in-memory store, and the list's own rules with stub
 * lookupers. The fixture puts one KubernetesLookup over a fake client into the list, each test
 * stores the definitions it needs, and the outcome is compared as text, either the found
 * definition or the error message. Where callers branch on the kind of an error, Is checks the
 * sentinel as well, because a matching text does not prove that the error is still wrapped.
 * Definitions that only refer to others are built in memory and never stored.
 */
#include "utils/lookup/lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/service/v1/group.h"
#include "kube/apistore/store.h"
#include "kube/testing/fake_client.h"

namespace tessaly::lookup {
namespace {

// Gives an absent error a visible text, so that a comparison with an expected message fails
// readably.
std::string Text(const Error& err) { return err ? err.Message() : "<none>"; }

// Labelled Definitions in several namespaces, found through a FakeClient.
class LookupTest : public ::testing::Test {
 protected:
  // The calls return an Error that is true on failure, hence ASSERT_FALSE. Both groups must be in
  // the scheme before the store is told to serve it.
  void SetUp() override {
    ASSERT_FALSE(core::v1::AddToScheme(scheme_));
    ASSERT_FALSE(v1::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    lookupers_.push_back(std::make_shared<KubernetesLookup>(&client_));
  }

  // A labelled Definition; `extra` changes its spec before it is stored.
  v1::Definition Add(const std::string& ns, const std::string& object, const std::string& name,
                     const std::string& version, bool label = true) {
    v1::Definition d;
    d.namespace_ = ns;
    d.name = object;
    d.spec.emplace();
    d.spec->name = name;
    d.spec->version = version;
    // Without labels the object is stored but the lookup, which selects by label, cannot see it;
    // the "hidden" case relies on this.
    if (label) {
      d.labels[v1::LabelSpecName] = name;
      // Label values cannot hold "+": the build part is left out, as a label would have it.
      d.labels[v1::LabelSpecVersion] = version.substr(0, version.find('+'));
    }
    EXPECT_FALSE(client_.Create(d)) << object;
    return d;
  }

  // Asks through the list and not the KubernetesLookup directly, so a miss reads "in any
  // lookupers" in the expected texts.
  Result<v1::Definition> Find(const std::string& vendor, const std::string& name,
                              const std::string& version = "") {
    return lookupers_.FindByReference({}, {vendor, name, version});
  }

  // Declaration order matters: the client is built from the store and the scheme, and the lookuper
  // in the list holds a plain pointer to the client, so the list comes last and is destroyed
  // first.
  kube::Scheme scheme_;
  kube::testing::Store store_;
  kube::testing::FakeClient client_{store_, scheme_};
  DefinitionLookupers lookupers_;
};

// Renders success and failure alike as one string, which lets a table hold both in a single `want`
// column.
std::string Found(const Result<v1::Definition>& r) { return r ? Pretty(*r) : Text(r.error()); }

TEST_F(LookupTest, FindByReference) {
  Add("a", "db-1", "db", "1.2.0");
  Add("a", "db-2", "db", "1.10.0");
  Add("a", "web-1", "web", "2.0.0-rc.1");
  Add("a", "web-2", "web", "2.0.0");
  // Build metadata has no part in precedence, so these two tie. The error names +x because a tie
  // does not replace the best found so far.
  Add("a", "twice-1", "twice", "1.0.0+x");
  Add("a", "twice-2", "twice", "1.0.0+y");
  Add("a", "odd-1", "odd", "latest");
  // Versions validation lets pass but the comparison cannot order: passed over, never in the way.
  Add("a", "bad-1", "bad", "v2.0.0");
  Add("a", "bad-2", "bad", "1.0.0");
  Add("a", "bad-3", "bad", "1.1.0");
  Add("a", "bad-4", "bad", "99999999999999999999.0.0");
  // Neither version parses, so the lookup fails and names the first of them by its object name,
  // worse-1.
  Add("a", "worse-1", "worse", "v1.0.0");
  Add("a", "worse-2", "worse", "v1.1.0");
  Add("a", "hidden", "hidden", "1.0.0", false);
  // One name in two namespaces fails in two ways when no vendor is given: without a version
  // NewestDefinition refuses the comparison, with 1.0.0 the exact lookup reports too many matches
  // before any comparison.
  Add("a", "shared-a", "shared", "1.0.0");
  Add("b", "shared-b", "shared", "1.0.0");
  Add("b", "solo", "solo", "3.0.0");

  const struct {
    std::string vendor, name, version, want;
  } cases[] = {
      {"a", "db", "", "a/db@1.10.0"},  // precedence, not text order
      {"a", "db", "1.2.0", "a/db@1.2.0"},
      {"a", "web", "", "a/web@2.0.0"},
      {"a", "twice", "", "too many matches found for definition a/twice@1.0.0+x"},
      {"a", "odd", "", "a/odd@latest"},  // one definition: its version is not looked at
      {"a", "bad", "", "a/bad@1.1.0"},
      {"a", "bad", "1.0.0", "a/bad@1.0.0"},
      {"a", "bad", "v2.0.0", "a/bad@v2.0.0"},  // named exactly, it is found
      {"a", "worse", "",
       "invalid version \"v1.0.0\" of definition a/worse-1: invalid semantic version: major "
       "number missing"},
      {"a", "hidden", "", "no match found in any lookupers for definition a/hidden@"},
      {"a", "db", "9.9.9", "no match found in any lookupers for definition a/db@9.9.9"},
      {"b", "db", "", "no match found in any lookupers for definition b/db@"},
      {"", "solo", "", "b/solo@3.0.0"},
      {"", "shared", "",
       "invalid comparison of different definitions: a/shared@1.0.0 vs b/shared@1.0.0"},
      {"", "shared", "1.0.0", "too many matches found for definition /shared@1.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Found(Find(c.vendor, c.name, c.version)), c.want)
        << c.vendor << "/" << c.name << "@" << c.version;
  }
  EXPECT_TRUE(Is(Find("a", "twice").error(), ErrTooManyMatchesFound));
  EXPECT_TRUE(Is(Find("", "shared").error(), ErrInvalidComparison));
  EXPECT_TRUE(Is(Find("a", "hidden").error(), ErrNoMatchFound));

  // The answer is the caller's own copy.
  Result<v1::Definition> one = Find("b", "solo");
  ASSERT_TRUE(one.has_value());
  // Changes only the returned value; the second lookup must still show the stored name.
  one->spec->name = "changed";
  EXPECT_EQ(Found(Find("b", "solo")), "b/solo@3.0.0");
}

// A lookuper with a fixed answer.
class Fixed final : public DefinitionLookuper {
 public:
  // The reference is ignored, so what comes back depends only on how the list orders its lookupers
  // and treats their errors.
  explicit Fixed(Result<v1::Definition> answer) : answer_(std::move(answer)) {}
  Result<v1::Definition> FindByReference(std::stop_token,
                                         const v1::DefinitionReference&) const override {
    return answer_;
  }

 private:
  Result<v1::Definition> answer_;
};

TEST_F(LookupTest, LookupersInOrder) {
  const Error broken = Error::New("broken");
  v1::Definition other;
  other.namespace_ = "x";
  // No version is set, so the definition prints as "x/other@" with nothing after the sign.
  other.spec.emplace().name = "other";
  // Its text differs on purpose from the list's own, which shows below that the list writes a new
  // message.
  auto nothing = std::make_shared<Fixed>(Fail(Errorf("%w for definition q", ErrNoMatchFound)));

  EXPECT_EQ(Text(DefinitionLookupers().FindByReference({}, {"a", "b", ""}).error()),
            "bogus implementation: no lookupers configured");
  EXPECT_TRUE(Is(DefinitionLookupers().FindByReference({}, {}).error(), ErrBogus));

  const DefinitionLookupers none{nothing, nothing};
  EXPECT_EQ(Text(none.FindByReference({}, {"a", "b", "1"}).error()),
            "no match found in any lookupers for definition a/b@1");
  const DefinitionLookupers second{nothing, std::make_shared<Fixed>(other)};
  EXPECT_EQ(Found(second.FindByReference({}, {"a", "b", ""})), "x/other@");
  // The second lookuper could answer, so getting the error proves that the list stopped at the
  // first one.
  const DefinitionLookupers failing{std::make_shared<Fixed>(Fail(broken)),
                                    std::make_shared<Fixed>(other)};
  // Compared with == and not Is, since an added wrapper would pass Is.
  EXPECT_EQ(failing.FindByReference({}, {"a", "b", ""}).error(), broken) << "returned unchanged";

  // A failing list ends the lookup with the client's error.
  const Error down = Error::New("store down");
  store_.Inject({.verb = kube::testing::Verb::kList, .error = down});
  Result<v1::Definition> listed = Find("a", "db");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(Is(listed.error(), down)) << Text(listed.error());
}

// Builds a definition that is never stored: the lookups read only its namespace and its reference
// lists, so the object itself need not exist in the cluster.
v1::Definition Referring(const std::string& ns, std::vector<v1::DefinitionReference> includes,
                         std::vector<v1::DefinitionReference> extends = {},
                         std::map<std::string, v1::RunDependency> dependencies = {}) {
  v1::Definition d;
  d.namespace_ = ns;
  d.name = "top";
  v1::DefinitionSpec& spec = d.spec.emplace();
  spec.name = "top";
  for (auto& r : includes) spec.includes.emplace_back(std::move(r));
  for (auto& r : extends) spec.extends.emplace_back(std::move(r));
  spec.dependencies = std::move(dependencies);
  return d;
}

std::vector<std::string> Names(const std::vector<v1::Definition>& list) {
  std::vector<std::string> out;
  for (const v1::Definition& d : list) out.push_back(Pretty(d));
  return out;
}

// A reference as a definition in the namespace "mine" writes it, with a same-named definition of
// another tenant beside it: without vendor the referring namespace comes first.
TEST_F(LookupTest, FindReferencedLooksBesideTheReferringDefinitionFirst) {
  Add("mine", "db-1", "db", "1.0.0");
  Add("other", "db-2", "db", "2.0.0");
  Add("other", "cache", "cache", "1.0.0");
  Add("other", "queue-1", "queue", "1.0.0");
  Add("third", "queue-2", "queue", "1.0.0");
  // Has no spec, because FindReferenced takes nothing but the namespace from the referring
  // definition.
  v1::Definition referring;
  referring.namespace_ = "mine";

  // A miss shows which lookup ended the search. For db 2.0.0 the text says "mine/db", since the
  // name is held there and the search stops. For cache 2.0.0 both lookups in "mine" find nothing,
  // so the last one asks every namespace and prints "/cache" with no vendor.
  const struct {
    v1::DefinitionReference reference;
    std::string want;
  } cases[] = {
      {{"", "db", ""}, "mine/db@1.0.0"},  // not the other tenant's newer one
      {{"other", "db", ""}, "other/db@2.0.0"},
      {{"", "cache", ""}, "other/cache@1.0.0"},  // nothing beside it: every namespace
      {{"", "db", "1.0.0"}, "mine/db@1.0.0"},
      // A version only another namespace holds of a name held beside it: not the other tenant's.
      {{"", "db", "2.0.0"}, "no match found in any lookupers for definition mine/db@2.0.0"},
      {{"", "cache", "1.0.0"}, "other/cache@1.0.0"},  // the name nowhere beside it
      {{"", "cache", "2.0.0"}, "no match found in any lookupers for definition /cache@2.0.0"},
      {{"", "queue", ""},
       "invalid comparison of different definitions: other/queue@1.0.0 vs third/queue@1.0.0"},
      {{"mine", "cache", ""}, "no match found in any lookupers for definition mine/cache@"},
      {{"", "gone", ""}, "no match found in any lookupers for definition /gone@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Found(lookupers_.FindReferenced({}, c.reference, referring)), c.want)
        << c.reference.Pretty();
  }

  // An error other than "no match found" beside the referring definition is not passed over.
  const Error down = Error::New("store down");
  store_.Inject({.verb = kube::testing::Verb::kList, .error = down});
  // The very first lookup, in "mine", fails with this error, and FindReferenced must return it
  // instead of widening the search.
  Result<v1::Definition> listed = lookupers_.FindReferenced({}, {"", "cache", ""}, referring);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(Is(listed.error(), down)) << Text(listed.error());
}

TEST_F(LookupTest, IncludesAndExtends) {
  Add("a", "base-a", "base", "1.0.0");
  Add("b", "base-b", "base", "2.0.0");
  Add("b", "mixin-b", "mixin", "1.0.0");
  Add("c", "base-c", "base", "1.0.0");

  // Without vendor the referring namespace comes first; elsewhere only when nothing is there.
  const v1::Definition top = Referring(
      "a", {{"", "base", ""}, {"", "mixin", ""}, {"c", "base", ""}}, {{"", "base", "1.0.0"}});
  // Covers three routes in one list: base is found in "a" although "b" has a newer one, mixin
  // falls through to "b", and the entry with vendor "c" goes straight there. The results keep the
  // order of the references.
  auto includes = lookupers_.GetIncludes({}, &top);
  ASSERT_TRUE(includes.has_value()) << Text(includes.error());
  EXPECT_EQ(Names(*includes),
            (std::vector<std::string>{"a/base@1.0.0", "b/mixin@1.0.0", "c/base@1.0.0"}));
  // Namespace "c" holds base 1.0.0 too, but the search ends in "a", so this is not too many
  // matches.
  auto extends = lookupers_.GetExtends({}, &top);
  ASSERT_TRUE(extends.has_value()) << Text(extends.error());
  EXPECT_EQ(Names(*extends), (std::vector<std::string>{"a/base@1.0.0"}));

  // Nothing in the referring namespace: every namespace, with the texts of that lookup.
  const v1::Definition elsewhere = Referring("z", {{"", "base", ""}}, {{"", "missing", "1.0.0"}});
  // All three base definitions are listed, yet the text names just "a" and "b": the comparison
  // stops at the first foreign namespace.
  EXPECT_EQ(Text(lookupers_.GetIncludes({}, &elsewhere).error()),
            "unable to find include definition: invalid comparison of different definitions: "
            "a/base@1.0.0 vs b/base@2.0.0");
  EXPECT_EQ(Text(lookupers_.GetExtends({}, &elsewhere).error()),
            "unable to find extend definition: no match found in any lookupers for definition "
            "/missing@1.0.0");
  // The "unable to find" prefix must keep the sentinel reachable, so that a caller can tell a
  // missing definition from a failed lookup.
  EXPECT_TRUE(Is(lookupers_.GetExtends({}, &elsewhere).error(), ErrNoMatchFound));

  // Absent definitions, specs and entries.
  EXPECT_TRUE(lookupers_.GetIncludes({}, nullptr)->empty());
  v1::Definition bare;
  EXPECT_TRUE(lookupers_.GetExtends({}, &bare)->empty());
  v1::Definition holes = Referring("a", {});
  // Adds an entry that holds no reference. It is looked up with blank fields, which gives the bare
  // "/@" in the message.
  holes.spec->includes.emplace_back();
  EXPECT_EQ(Text(lookupers_.GetIncludes({}, &holes).error()),
            "unable to find include definition: no match found in any lookupers for definition /@");
}

TEST_F(LookupTest, DependenciesAndAllReferences) {
  Add("a", "base-a", "base", "1.0.0");
  Add("b", "base-b", "base", "2.0.0");
  Add("b", "cache", "cache", "1.0.0");

  v1::RunDependency cache;
  cache.name = "cache";
  // The wait flag and the setting play no part in the search; they are there so that the
  // comparison with Source shows the whole entry was copied.
  cache.wait = true;
  cache.settings.emplace_back().emplace().name = "a.b";
  v1::RunDependency pinned;
  pinned.vendor = "a";
  pinned.name = "base";
  // The key "redis" differs from the referenced name "cache", which shows that results are filed
  // under the spec's key.
  const v1::Definition top =
      Referring("a", {{"", "base", ""}}, {}, {{"redis", cache}, {"base", pinned}});
  auto deps = lookupers_.GetDependencies({}, &top);
  ASSERT_TRUE(deps.has_value()) << Text(deps.error());
  ASSERT_EQ(deps->size(), 2u);
  EXPECT_EQ(Pretty(deps->at("redis").Definition), "b/cache@1.0.0");
  EXPECT_EQ(deps->at("redis").Source, cache);
  EXPECT_EQ(Pretty(deps->at("base").Definition), "a/base@1.0.0");

  auto all = lookupers_.GetAllReferences({}, &top);
  ASSERT_TRUE(all.has_value()) << Text(all.error());
  EXPECT_EQ(all->Dependencies.size(), 2u);
  EXPECT_EQ(Names(all->Includes), (std::vector<std::string>{"a/base@1.0.0"}));
  EXPECT_TRUE(all->Extends.empty());

  // A dependency without vendor is found beside the referring definition first, as an include is.
  v1::RunDependency any;
  any.name = "base";
  // Referring from "b" finds base 2.0.0 there; the 1.0.0 in "a" is never compared with it.
  const v1::Definition beside = Referring("b", {}, {}, {{"base", any}});
  auto found = lookupers_.GetDependencies({}, &beside);
  ASSERT_TRUE(found.has_value()) << Text(found.error());
  EXPECT_EQ(Pretty(found->at("base").Definition), "b/base@2.0.0");
  EXPECT_EQ(found->at("base").Source.vendor, "") << "the entry is copied as it was written";
  // Both the dependency and the extend fail from "z", with different texts, so the error
  // GetAllReferences returns reveals which one was looked up first.
  const v1::Definition loose = Referring("z", {}, {{"", "gone", ""}}, {{"base", any}});
  EXPECT_EQ(Text(lookupers_.GetDependencies({}, &loose).error()),
            "unable to find dependency definition: invalid comparison of different definitions: "
            "a/base@1.0.0 vs b/base@2.0.0");
  EXPECT_EQ(Text(lookupers_.GetAllReferences({}, &loose).error()),
            Text(lookupers_.GetDependencies({}, &loose).error()))
      << "dependencies come first";
  EXPECT_TRUE(lookupers_.GetDependencies({}, nullptr)->empty());
}

}  // namespace
}  // namespace tessaly::lookup
