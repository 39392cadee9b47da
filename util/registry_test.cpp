/*
 * Exercises KRegistry through KXMLRegistry, whose LoadText builds each test tree; the tests rely
 * on elements becoming keys and attributes becoming values. RegistryTest loads kTree before every
 * test and checks path resolution, first-match lookup among duplicate names, value edits, renames,
 * deletes and Clear. It reads the modified flag from Save, expecting S_FALSE while nothing has
 * changed and E_FAIL after a change. The RegistryIndex tests build keys with hundreds of children
 * so that the child index is in use, then compare it with a plain first-match scan after random or
 * end-of-list edits.
 */
#include "util/registry.h"

#include "util/xmlregistry.h"

#include <gtest/gtest.h>

#include <cwctype>

#include <map>
#include <random>
#include <string>

namespace {

// Two "dup" siblings (told apart by their "n" value), a subtree and a key with values.
constexpr wchar_t kTree[] =
    L"<registry>"
    L"<dup n=\"1\"><leaf/></dup><dup n=\"2\"/>"
    L"<Top><Mid><Bottom v=\"deep\"/></Mid></Top>"
    L"<vals url=\"u1\" URL=\"u2\" other=\"o\"/>"
    L"</registry>";

// Each test starts from a freshly loaded copy of kTree.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(store.LoadText(kTree), S_OK); }

    // Returns null when the path does not resolve, because OpenKey clears its output before
    // resolving; the result code is ignored.
    KRegKey* Open(const std::wstring& path) {
        KRegKey* key = nullptr;
        store.OpenKey(store.GetRootKey(), path, &key);
        return key;
    }
    // Reads the "n" value that tells the duplicate "dup" keys apart, giving "(none)" for a key
    // without it or a null key.
    std::wstring N(KRegKey* key) {
        const wchar_t* text = store.GetValue(key, L"n", nullptr);
        return text != nullptr ? text : L"(none)";
    }

    KXMLRegistry store;
};

TEST_F(RegistryTest, ResolvesPaths) {
    // A key with a non-ASCII name is added first so the cases below can show that only ASCII
    // letters fold: É and é differ.
    ASSERT_EQ(store.CreateKey(store.GetRootKey(), L"x\u00c9", nullptr), S_OK);
    struct Case {
        const wchar_t* path;
        const wchar_t* expectedName;  // null: does not resolve
    };
    for (const Case& c : {
             Case{L"Top\\Mid\\Bottom", L"Bottom"},
             Case{L"\\Top\\Mid", L"Mid"},           // a leading backslash is skipped
             Case{L"tOP\\mID\\bOTTOM", L"Bottom"},  // ASCII letters fold
             Case{L"x\u00c9", L"x\u00c9"},
             Case{L"X\u00e9", nullptr},  // nothing outside ASCII folds
             Case{L"", nullptr},
             Case{L"Top\\", nullptr},  // an empty segment matches only an empty name
             Case{L"Top\\\\Mid", nullptr},
             Case{L"Top\\Missing\\Bottom", nullptr},
             Case{L"Top\\Mid\\Bottom\\Below", nullptr},
         }) {
        // key starts non-null, so the checks below prove that a failed OpenKey writes null rather
        // than leaving the old pointer.
        KRegKey* key = reinterpret_cast<KRegKey*>(1);
        const HRESULT result = store.OpenKey(store.GetRootKey(), c.path, &key);
        if (c.expectedName == nullptr) {
            // Every unresolved path, the empty one included, gives E_FAIL rather than E_INVALIDARG
            // because the parent is valid.
            EXPECT_EQ(result, E_FAIL) << c.path;
            EXPECT_EQ(key, nullptr) << c.path;
        } else {
            ASSERT_EQ(result, S_OK) << c.path;
            EXPECT_EQ(key->Name(), c.expectedName) << c.path;
        }
    }
    KRegKey* key = nullptr;
    // A null parent fails before any path is read.
    EXPECT_EQ(store.OpenKey(nullptr, L"Top", &key), E_INVALIDARG);
    EXPECT_EQ(store.CreateKey(nullptr, L"Top", &key), E_INVALIDARG);
}

TEST_F(RegistryTest, FirstOfDuplicateNamesWinsAndEnumListsAll) {
    // Any spelling of dup finds the first sibling, whose n is 1.
    EXPECT_EQ(N(Open(L"DUP")), L"1");
    KRegKey* root = store.GetRootKey();
    LONG status = -1;
    // Enumeration shows both siblings in load order under their stored spelling.
    EXPECT_STREQ(store.EnumKey(root, 0, &status), L"dup");
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(store.EnumKey(root, 1, &status), L"dup");
    // Index ChildCount is one past the end.
    EXPECT_EQ(store.EnumKey(root, root->ChildCount(), &status), nullptr);
    EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(store.EnumKey(nullptr, 0, &status), nullptr);
    EXPECT_EQ(status, E_INVALIDARG);
}

TEST_F(RegistryTest, CreateKeyAddsOnlyMissingKeys) {
    KRegKey* key = nullptr;
    // Every segment of top\mid already exists in another case, so CreateKey returns the existing
    // key and Save sees the store unchanged.
    ASSERT_EQ(store.CreateKey(store.GetRootKey(), L"top\\mid", &key), S_OK);
    EXPECT_EQ(key, Open(L"Top\\Mid"));
    EXPECT_EQ(store.Save(), S_FALSE);  // nothing was created

    // Top already exists, so only New and Leaf are appended, and Top now has Mid and New.
    ASSERT_EQ(store.CreateKey(store.GetRootKey(), L"Top\\New\\Leaf", &key), S_OK);
    EXPECT_EQ(key->Name(), L"Leaf");
    EXPECT_EQ(key->Parent()->Name(), L"New");
    EXPECT_EQ(Open(L"Top")->ChildCount(), 2u);
    EXPECT_EQ(store.Save(), E_FAIL);

    // With create set, only an empty path makes Resolve return null.
    EXPECT_EQ(store.CreateKey(store.GetRootKey(), L"", &key), E_FAIL);
    EXPECT_EQ(key, nullptr);
}

TEST_F(RegistryTest, DeleteAndRenameKeepFirstMatchLookup) {
    // Renaming the first duplicate away exposes the second; renaming it back puts it first.
    KRegKey* first = Open(L"dup");
    ASSERT_EQ(store.RenameKey(first, L"moved"), S_OK);
    EXPECT_EQ(N(Open(L"dup")), L"2");
    EXPECT_EQ(N(Open(L"MOVED")), L"1");
    // The remaining dup cannot take the name moved, even in another case.
    EXPECT_EQ(store.RenameKey(Open(L"dup"), L"Moved"), E_INVALIDARG);  // name taken
    // Renaming first back fails while the second dup still holds the name.
    ASSERT_EQ(store.RenameKey(first, L"Dup"), E_INVALIDARG);           // "dup" exists
    // The root has no parent to hold a new name.
    EXPECT_EQ(store.RenameKey(store.GetRootKey(), L"r"), E_INVALIDARG);
    EXPECT_EQ(store.RenameKey(nullptr, L"r"), E_INVALIDARG);

    // Deleting the only remaining "dup" leaves nothing to find under that name.
    ASSERT_EQ(store.DeleteKey(store.GetRootKey(), L"dup"), S_OK);
    EXPECT_EQ(Open(L"dup"), nullptr);
    // With no dup left the rename succeeds, and the subtree moved with the key, so dup\leaf
    // resolves again.
    ASSERT_EQ(store.RenameKey(first, L"dup"), S_OK);
    EXPECT_EQ(N(Open(L"dup")), L"1");
    EXPECT_NE(Open(L"dup\\leaf"), nullptr);

    // A leading backslash and case differences still find Top\Mid; deleting it leaves Top
    // childless, so the second delete fails.
    ASSERT_EQ(store.DeleteKey(store.GetRootKey(), L"\\top\\mid"), S_OK);
    EXPECT_EQ(Open(L"Top")->ChildCount(), 0u);
    EXPECT_EQ(store.DeleteKey(store.GetRootKey(), L"Top\\Mid"), E_INVALIDARG);
    EXPECT_EQ(store.DeleteKey(nullptr, L"Top"), E_INVALIDARG);
    EXPECT_EQ(store.Save(), E_FAIL);
}

TEST_F(RegistryTest, DeletingFirstDuplicateExposesNext) {
    // Deleting by name removes the first match, leaving the second as the one that lookups find.
    ASSERT_EQ(store.DeleteKey(store.GetRootKey(), L"dup"), S_OK);
    EXPECT_EQ(N(Open(L"dup")), L"2");
}

TEST_F(RegistryTest, Values) {
    KRegKey* vals = Open(L"vals");
    LONG status = -1;
    // url and URL are both values of vals; looking up URL gets the first, u1.
    EXPECT_STREQ(store.GetValue(vals, L"URL", &status), L"u1");  // first match
    EXPECT_EQ(status, 0);
    EXPECT_EQ(store.GetValue(vals, L"missing", &status), nullptr);
    EXPECT_EQ(status, E_INVALIDARG);
    EXPECT_EQ(store.GetValue(nullptr, L"url", &status), nullptr);
    EXPECT_EQ(status, E_INVALIDARG);

    const wchar_t* name = nullptr;
    // Index 2 is the third value in load order, other.
    EXPECT_STREQ(store.EnumValue(vals, 2, &name, &status), L"o");
    EXPECT_STREQ(name, L"other");
    // Past the end, the name output is cleared as well.
    EXPECT_EQ(store.EnumValue(vals, 3, &name, &status), nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(store.EnumValue(nullptr, 0, &name, &status), nullptr);
    EXPECT_EQ(status, E_INVALIDARG);
    // Reading alone leaves the store unmodified.
    EXPECT_EQ(store.Save(), S_FALSE);

    EXPECT_EQ(store.SetValue(vals, L"Url", L"changed"), S_OK);  // replaces the first match
    EXPECT_STREQ(store.EnumValue(vals, 0, nullptr, nullptr), L"changed");
    EXPECT_STREQ(store.EnumValue(vals, 1, nullptr, nullptr), L"u2");
    EXPECT_EQ(store.SetValue(vals, L"new", L""), S_OK);  // appended
    EXPECT_EQ(vals->ValueCount(), 4u);
    EXPECT_EQ(store.SetValue(nullptr, L"new", L""), E_INVALIDARG);

    EXPECT_EQ(store.DeleteValue(vals, L"URL"), S_OK);  // removes the first only
    EXPECT_STREQ(store.GetValue(vals, L"url", nullptr), L"u2");
    EXPECT_EQ(store.DeleteValue(vals, L"missing"), E_INVALIDARG);
    EXPECT_EQ(store.DeleteValue(nullptr, L"url"), E_INVALIDARG);
    EXPECT_EQ(store.Save(), E_FAIL);
}

TEST_F(RegistryTest, RenameValue) {
    KRegKey* vals = Open(L"vals");
    EXPECT_EQ(store.RenameValue(vals, L"other", L"URL"), E_INVALIDARG);  // new name exists
    EXPECT_EQ(store.RenameValue(vals, L"missing", L"x"), E_INVALIDARG);
    // The root key is refused outright, whatever the value names.
    EXPECT_EQ(store.RenameValue(store.GetRootKey(), L"a", L"b"), E_INVALIDARG);
    EXPECT_EQ(store.RenameValue(nullptr, L"a", L"b"), E_INVALIDARG);
    EXPECT_EQ(store.Save(), S_FALSE);
    // The old name matches in any case, while the new one is stored as given.
    EXPECT_EQ(store.RenameValue(vals, L"OTHER", L"third"), S_OK);
    EXPECT_STREQ(store.GetValue(vals, L"third", nullptr), L"o");
    EXPECT_EQ(store.GetValue(vals, L"other", nullptr), nullptr);
    EXPECT_EQ(store.Save(), E_FAIL);
}

TEST_F(RegistryTest, ClearDropsTreeAndModifiedFlag) {
    store.SetValue(Open(L"vals"), L"a", L"b");
    store.Clear();
    // Clear leaves no root, so GetRootKey is null and OpenKey then gets a null parent.
    EXPECT_EQ(store.GetRootKey(), nullptr);
    EXPECT_EQ(store.Save(), S_FALSE);
    KRegKey* key = nullptr;
    EXPECT_EQ(store.OpenKey(store.GetRootKey(), L"Top", &key), E_INVALIDARG);
}

// Keys with many children look names up through an index; after any mix of loads with
// duplicates and id renames, creates, deletes and renames it must agree with a plain
// first-match scan of the children.
TEST(RegistryIndex, AgreesWithFirstMatchScan) {
    // Names come from a pool of 400 with a random K or k, so many collide in folded form; the
    // fixed seed makes every run replay the same sequence.
    constexpr int kPool = 400;
    std::mt19937 random(777);
    auto randomName = [&] {
        std::wstring name = (random() % 2 ? L"k" : L"K") + std::to_wstring(random() % kPool);
        return name;
    };
    std::wstring text = L"<registry>";
    // Builds 300 elements e0 to e299, some given an id from the pool; each carries its position as
    // n.
    for (int i = 0; i < 300; ++i) {
        text += L"<e" + std::to_wstring(i);
        if (random() % 3 == 0)
            text += L" id=\"" + randomName() + L"\"";
        text += L" n=\"" + std::to_wstring(i) + L"\"/>";
    }
    text += L"</registry>";
    KXMLRegistry store;
    ASSERT_EQ(store.LoadText(text), S_OK);
    KRegKey* root = store.GetRootKey();

    auto check = [&](int step) {
        // emplace keeps the first insertion, so the map records the first child for each folded
        // name, which is what FindChild must return.
        std::map<std::wstring, KRegKey*> firstByName;  // lower-cased name -> first child
        for (size_t i = 0; i < root->ChildCount(); ++i) {
            std::wstring folded(root->Child(i)->Name());
            for (wchar_t& c : folded)
                c = static_cast<wchar_t>(towlower(c));
            firstByName.emplace(folded, root->Child(i));
        }
        // Every pool name is looked up with a capital K, so the index must fold case to match
        // children stored as k.
        for (int n = 0; n < kPool; ++n) {
            const std::wstring name = L"K" + std::to_wstring(n);
            const auto found = firstByName.find(L"k" + std::to_wstring(n));
            ASSERT_EQ(root->FindChild(name), found == firstByName.end() ? nullptr : found->second)
                << "step " << step << " name " << n;
        }
        // Names outside the pool, such as the e-elements, are checked too by looking up each
        // folded name.
        for (const auto& [folded, first] : firstByName) {
            ASSERT_EQ(root->FindChild(folded), first) << "step " << step;
        }
    };
    check(-1);
    // An ASSERT inside check returns only from the lambda, so the loop itself stops on a fatal
    // failure.
    for (int step = 0; step < 3000 && !::testing::Test::HasFatalFailure(); ++step) {
        const size_t count = root->ChildCount();
        // Chooses among five operations: create a random name, delete a random name, rename the
        // last child (the in-place index path), rename any child (usually a rebuild), or delete by
        // the last child's name.
        switch (random() % 5) {
            case 0:
                store.CreateKey(root, randomName(), nullptr);
                break;
            case 1:
                store.DeleteKey(root, randomName());
                break;
            case 2:
                if (count > 0)
                    store.RenameKey(root->Child(count - 1), randomName());
                break;
            case 3:
                if (count > 0)
                    store.RenameKey(root->Child(random() % count), randomName());
                break;
            default:
                // Deleting by name removes the first child with that name, which is an earlier
                // duplicate when one exists, so this case also reaches the middle-child rebuild.
                if (count > 0)
                    store.DeleteKey(root, root->Child(count - 1)->Name());
                break;
        }
        check(step);
    }
}

// Renaming or deleting the last child updates the index in place. Children placed when the
// table last grew sit in slot order, not in child order, so removing them one by one from
// the end must close the gaps they leave in the probe sequences of others.
TEST(RegistryIndex, LastChildUpdatesKeepTableConsistent) {
    constexpr int kChildren = 1540;  // the table grows from 2048 to 4096 slots at child 1537
    std::wstring text = L"<registry>";
    for (int i = 0; i < kChildren; ++i)
        text += L"<c" + std::to_wstring(i) + L"/>";
    text += L"</registry>";
    KXMLRegistry store;
    // Loading appends children in order and grows the table when the 1537th is placed, since
    // 1537*4 = 6148 exceeds 2048*3 = 6144; the last children are placed after that rehash.
    ASSERT_EQ(store.LoadText(text), S_OK);
    KRegKey* root = store.GetRootKey();
    // Each round renames the last child to a fresh name, finds it under the other case, deletes it
    // by that name and then checks every remaining child. Because the R names are unique, the
    // delete always hits the last child and takes the in-place IndexErase path.
    for (int round = 0; round < 300; ++round) {
        KRegKey* last = root->Child(root->ChildCount() - 1);
        ASSERT_EQ(store.RenameKey(last, L"R" + std::to_wstring(round)), S_OK);
        ASSERT_EQ(root->FindChild(L"r" + std::to_wstring(round)), last);
        ASSERT_EQ(store.DeleteKey(root, L"r" + std::to_wstring(round)), S_OK);
        for (size_t i = 0; i < root->ChildCount(); ++i) {
            ASSERT_EQ(root->FindChild(root->Child(i)->Name()), root->Child(i))
                << "round " << round << " child " << i;
        }
    }
}

}  // namespace
