// Token category, enumerator, tokens and data keys over the simulated machine.
#include <functional>

#include "sapi_test_support.h"

namespace {

using sapitest::Take;

const char16_t kVoices[] = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices";
const std::string kTokens = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\";

vxtest::VoiceSpec Spec(const std::string& key, const std::string& name, long rate) {
  vxtest::VoiceSpec v;
  v.id = kTokens + key;
  v.values[""] = "Voice " + name;
  v.name = name;
  v.rate = rate;
  return v;
}

class Catalog : public sapitest::ComTest {
 public:
  ISpObjectTokenCategory* Category(const char16_t* id = kVoices, BOOL create = FALSE, HRESULT expected = S_OK) {
    auto* category = Create<ISpObjectTokenCategory>(CLSID_SpObjectTokenCategory, IID_ISpObjectTokenCategory);
    EXPECT_EQ(category->SetId(id, create), expected);
    return category;
  }

  ISpObjectToken* Token(const std::string& id, HRESULT expected = S_OK) {
    auto* token = Create<ISpObjectToken>(CLSID_SpObjectToken, IID_ISpObjectToken);
    EXPECT_EQ(token->SetId(nullptr, sapitest::U(id).c_str(), FALSE), expected);
    return token;
  }

  // Ids of the tokens an enumeration of the voices category delivers, read
  // through each token's default value.
  std::vector<std::string> EnumeratedDescriptions() {
    ISpObjectTokenCategory* category = Category();
    IEnumSpObjectTokens* tokens = nullptr;
    EXPECT_EQ(category->EnumTokens(nullptr, nullptr, &tokens), S_OK);
    category->Release();
    std::vector<std::string> seen;
    ISpObjectToken* token = nullptr;
    while (tokens->Next(1, &token, nullptr) == S_OK) {
      LPWSTR text = nullptr;
      EXPECT_EQ(token->GetStringValue(nullptr, &text), S_OK);
      seen.push_back(Take(text));
      token->Release();
    }
    tokens->Release();
    return seen;
  }
};

TEST_F(Catalog, DefaultMachineIsEnumeratedInOrder) {
  ISpObjectTokenCategory* category = Category();
  IEnumSpObjectTokens* tokens = nullptr;
  ASSERT_EQ(category->EnumTokens(nullptr, nullptr, &tokens), S_OK);
  category->Release();
  ULONG count = 0;
  ASSERT_EQ(tokens->GetCount(&count), S_OK);
  EXPECT_EQ(count, 2u);

  ISpObjectToken* token = nullptr;
  ASSERT_EQ(tokens->Next(1, &token, nullptr), S_OK);
  LPWSTR text = nullptr;
  ASSERT_EQ(token->GetStringValue(u"409", &text), S_OK);
  EXPECT_EQ(Take(text), "Vorlix Test Anna");
  token->Release();

  ASSERT_EQ(tokens->Next(1, &token, nullptr), S_OK);
  EXPECT_EQ(token->GetStringValue(u"409", &text), SPERR_NOT_FOUND);  // Bert has only a default description
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(token->GetStringValue(nullptr, &text), S_OK);
  EXPECT_EQ(Take(text), "Vorlix Test Bert");
  ISpDataKey* attributes = nullptr;
  ASSERT_EQ(token->OpenKey(u"Attributes", &attributes), S_OK);
  ASSERT_EQ(attributes->GetStringValue(u"Name", &text), S_OK);
  EXPECT_EQ(Take(text), "Bert");
  attributes->Release();
  token->Release();

  token = reinterpret_cast<ISpObjectToken*>(1);
  EXPECT_EQ(tokens->Next(1, &token, nullptr), S_FALSE);
  EXPECT_EQ(tokens->Next(1, &token, nullptr), S_FALSE);
  tokens->Release();
}

TEST_F(Catalog, NextDeliversSeveralAtOnce) {
  vxtest::SetVoices({Spec("X", "X", 0), Spec("Y", "Y", 0), Spec("Z", "Z", 0)});
  ISpObjectTokenCategory* category = Category();
  IEnumSpObjectTokens* tokens = nullptr;
  ASSERT_EQ(category->EnumTokens(nullptr, nullptr, &tokens), S_OK);
  category->Release();
  ISpObjectToken* batch[2] = {};
  ULONG fetched = 0;
  EXPECT_EQ(tokens->Next(2, batch, nullptr), E_POINTER);
  EXPECT_EQ(tokens->Next(2, batch, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  for (ISpObjectToken* t : batch) t->Release();
  EXPECT_EQ(tokens->Next(2, batch, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  batch[0]->Release();
  tokens->Release();
}

TEST_F(Catalog, EnumerationFollowsTheMachineAndKeepsItsSnapshot) {
  vxtest::SetVoices({Spec("X", "X", 0), Spec("Y", "Y", 0), Spec("Z", "Z", 0)});
  EXPECT_EQ(EnumeratedDescriptions(), (std::vector<std::string>{"Voice X", "Voice Y", "Voice Z"}));

  ISpObjectTokenCategory* category = Category();
  IEnumSpObjectTokens* tokens = nullptr;
  ASSERT_EQ(category->EnumTokens(nullptr, nullptr, &tokens), S_OK);
  category->Release();
  vxtest::SetVoices({});  // a voice uninstalled mid-enumeration does not shorten it
  ULONG count = 0;
  ASSERT_EQ(tokens->GetCount(&count), S_OK);
  EXPECT_EQ(count, 3u);
  tokens->Release();
  EXPECT_TRUE(EnumeratedDescriptions().empty());
}

TEST_F(Catalog, RequiredNameFiltersTheEnumeration) {
  ISpObjectTokenCategory* category = Category();
  struct Case {
    const char* what;
    const char16_t* required;
    ULONG count;
  } cases[] = {{"name, other case", u"Name=bert", 1},
               {"unknown name", u"Name=Nobody", 0},
               {"attribute tokens lack", u"Gender=Female", 0},
               {"empty", u"", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IEnumSpObjectTokens* tokens = nullptr;
    ASSERT_EQ(category->EnumTokens(c.required, nullptr, &tokens), S_OK);
    ULONG count = 99;
    EXPECT_EQ(tokens->GetCount(&count), S_OK);
    EXPECT_EQ(count, c.count);
    tokens->Release();
  }
  category->Release();
}

TEST_F(Catalog, CategorySetId) {
  Category()->Release();
  Category(u"hkey_local_machine\\software\\microsoft\\speech\\voices")->Release();  // registry ids ignore case
  Category(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Recognizers", FALSE, SPERR_NOT_FOUND)->Release();

  // A category created where there is none is empty.
  ISpObjectTokenCategory* made = Category(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Elsewhere", TRUE);
  IEnumSpObjectTokens* tokens = nullptr;
  ASSERT_EQ(made->EnumTokens(nullptr, nullptr, &tokens), S_OK);
  ULONG count = 9;
  EXPECT_EQ(tokens->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  tokens->Release();
  LPWSTR id = nullptr;
  EXPECT_EQ(made->GetDefaultTokenId(&id), SPERR_NOT_FOUND);
  EXPECT_EQ(made->SetId(kVoices, FALSE), static_cast<HRESULT>(0x80045002));  // already set
  made->Release();

  auto* fresh = Create<ISpObjectTokenCategory>(CLSID_SpObjectTokenCategory, IID_ISpObjectTokenCategory);
  EXPECT_TRUE(FAILED(fresh->EnumTokens(nullptr, nullptr, &tokens)));
  EXPECT_EQ(tokens, nullptr);
  fresh->Release();
}

TEST_F(Catalog, DefaultTokenId) {
  ISpObjectTokenCategory* category = Category();
  LPWSTR id = nullptr;
  ASSERT_EQ(category->GetDefaultTokenId(&id), S_OK);
  EXPECT_EQ(Take(id), kTokens + "VorlixAnna");

  vxtest::SetDefaultVoice(kTokens + "VorlixBert");
  ASSERT_EQ(category->GetDefaultTokenId(&id), S_OK);
  EXPECT_EQ(Take(id), kTokens + "VorlixBert");

  vxtest::SetDefaultVoice("");
  id = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(category->GetDefaultTokenId(&id), SPERR_NOT_FOUND);
  EXPECT_EQ(id, nullptr);
  category->Release();
}

TEST_F(Catalog, SetVoicesKeepsOrMovesTheDefault) {
  vxtest::SetVoices({Spec("X", "X", 0), Spec("VorlixAnna", "Anna", 0)});
  ISpObjectTokenCategory* category = Category();
  LPWSTR id = nullptr;
  ASSERT_EQ(category->GetDefaultTokenId(&id), S_OK);
  EXPECT_EQ(Take(id), kTokens + "VorlixAnna");
  vxtest::SetVoices({Spec("Y", "Y", 0)});
  ASSERT_EQ(category->GetDefaultTokenId(&id), S_OK);
  EXPECT_EQ(Take(id), kTokens + "Y");
  vxtest::SetVoices({});
  EXPECT_EQ(category->GetDefaultTokenId(&id), SPERR_NOT_FOUND);
  category->Release();
}

TEST_F(Catalog, TokenById) {
  ISpObjectToken* anna = Token(kTokens + "vorlixanna");
  LPWSTR text = nullptr;
  ASSERT_EQ(anna->GetStringValue(u"", &text), S_OK);
  EXPECT_EQ(Take(text), "Vorlix Test Anna");
  EXPECT_EQ(anna->GetStringValue(u"407", &text), SPERR_NOT_FOUND);
  EXPECT_EQ(anna->SetId(nullptr, u"x", FALSE), static_cast<HRESULT>(0x80045002));
  anna->Release();

  Token(kTokens + "Nobody", SPERR_NOT_FOUND)->Release();

  auto* made = Create<ISpObjectToken>(CLSID_SpObjectToken, IID_ISpObjectToken);
  ASSERT_EQ(made->SetId(nullptr, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\New", TRUE), S_OK);
  EXPECT_EQ(made->GetStringValue(nullptr, &text), SPERR_NOT_FOUND);
  ISpDataKey* key = reinterpret_cast<ISpDataKey*>(1);
  EXPECT_EQ(made->OpenKey(u"Attributes", &key), SPERR_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  made->Release();
}

TEST_F(Catalog, TokenShapes) {
  vxtest::VoiceSpec noAttributes = Spec("A", "A", 0);
  noAttributes.hasAttributes = false;
  vxtest::VoiceSpec noName = Spec("B", "B", 0);
  noName.hasName = false;
  vxtest::VoiceSpec mute = Spec("C", "C", 3);
  mute.creatable = false;
  vxtest::VoiceSpec quick = Spec("D", "Dora", -4);
  vxtest::SetVoices({noAttributes, noName, mute, quick});

  ISpDataKey* key = nullptr;
  LPWSTR text = nullptr;
  ISpObjectToken* a = Token(kTokens + "A");
  EXPECT_EQ(a->OpenKey(u"Attributes", &key), SPERR_NOT_FOUND);
  a->Release();

  ISpObjectToken* b = Token(kTokens + "B");
  ASSERT_EQ(b->OpenKey(u"attributes", &key), S_OK);
  EXPECT_EQ(key->GetStringValue(u"Name", &text), SPERR_NOT_FOUND);
  EXPECT_EQ(text, nullptr);
  ISpDataKey* sub = nullptr;
  EXPECT_EQ(key->OpenKey(u"Name", &sub), SPERR_NOT_FOUND);
  key->Release();
  EXPECT_EQ(b->OpenKey(u"Other", &key), SPERR_NOT_FOUND);
  b->Release();

  void* object = reinterpret_cast<void*>(1);
  ISpObjectToken* c = Token(kTokens + "C");
  EXPECT_EQ(c->CreateInstance(nullptr, 7, IID_ISpVoice, &object), E_FAIL);
  EXPECT_EQ(object, nullptr);
  c->Release();

  ISpObjectToken* d = Token(kTokens + "D");
  EXPECT_EQ(d->CreateInstance(nullptr, 7, IID_ISpObjectToken, &object), E_NOINTERFACE);
  EXPECT_EQ(d->CreateInstance(d, 7, IID_ISpVoice, &object), CLASS_E_NOAGGREGATION);
  ASSERT_EQ(d->CreateInstance(nullptr, 7, IID_ISpVoice, &object), S_OK);
  d->Release();
  auto* voice = static_cast<ISpVoice*>(object);
  long rate = 99;
  ASSERT_EQ(voice->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, -4);
  // The created object is a voice of its own, speaking with its token's voice.
  vxtest::ClearSpokenLog();
  ASSERT_EQ(voice->Speak(u"Hi", SPF_DEFAULT, nullptr), S_OK);
  EXPECT_EQ(vxtest::SpokenLog(), (std::vector<std::string>{"voice=Dora rate=-4 pitch=0 volume=100 text=Hi"}));
  voice->Release();
}

TEST_F(Catalog, NewVoiceStartsWithTheDefaultVoice) {
  struct Case {
    const char* defaultId;
    const char* expected;
    long rate;
  } cases[] = {{"VorlixBert", "voice=Bert rate=2 ", 2}, {"", "voice=Anna rate=0 ", 0}};
  for (const Case& c : cases) {
    vxtest::SetDefaultVoice(*c.defaultId ? kTokens + c.defaultId : "");
    auto* voice = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
    long rate = 0;
    ASSERT_EQ(voice->GetRate(&rate), S_OK);
    vxtest::ClearSpokenLog();
    ASSERT_EQ(voice->Speak(u"x", SPF_DEFAULT, nullptr), S_OK);
    ASSERT_EQ(vxtest::SpokenLog().size(), 1u);
    EXPECT_EQ(vxtest::SpokenLog()[0].rfind(c.expected, 0), 0u) << vxtest::SpokenLog()[0];
    EXPECT_EQ(rate, c.rate);
    voice->Release();
  }
}

TEST_F(Catalog, CallsAreLogged) {
  ISpObjectToken* token = Token(kTokens + "VorlixAnna");
  LPWSTR text = nullptr;
  ASSERT_EQ(token->GetStringValue(u"409", &text), S_OK);
  CoTaskMemFree(text);
  EXPECT_EQ(token->GetStringValue(nullptr, &text), S_OK);
  CoTaskMemFree(text);
  ISpDataKey* key = nullptr;
  ASSERT_EQ(token->OpenKey(u"Attributes", &key), S_OK);
  ASSERT_EQ(key->GetStringValue(u"Name", &text), S_OK);
  CoTaskMemFree(text);
  key->Release();
  token->Release();
  std::vector<std::string> log = vxtest::SapiLog();
  std::vector<std::string> expected = {
      "CoCreateInstance class=SpObjectToken interface=ISpObjectToken",
      "ISpObjectToken::SetId category=(null) id=" + kTokens + "VorlixAnna create=0",
      "ISpObjectToken::GetStringValue name=409",
      "ISpObjectToken::GetStringValue name=(null)",
      "ISpObjectToken::OpenKey name=Attributes",
      "ISpDataKey::GetStringValue name=Name",
  };
  EXPECT_EQ(log, expected);
}

// What a call hands out: nothing when it fails; released when it succeeds.
template <class T>
void Handed(HRESULT hr, T* object) {
  if (FAILED(hr)) {
    EXPECT_EQ(object, nullptr);
  } else if (object) {
    object->Release();
  }
}

void HandedText(HRESULT hr, LPWSTR text) {
  if (FAILED(hr)) {
    EXPECT_EQ(text, nullptr);
  }
  CoTaskMemFree(SUCCEEDED(hr) ? text : nullptr);
}

// Each fault point fails its call with the scripted result, hands out
// nothing, and leaves the rest of the catalogue working.
TEST_F(Catalog, FaultPoints) {
  const HRESULT kScripted = static_cast<HRESULT>(0x80041234);
  struct Point {
    const char* name;
    std::function<HRESULT(Catalog*)> call;
  };
  const Point points[] = {
      {"ISpObjectTokenCategory::SetId",
       [](Catalog* t) {
         auto* c = t->Create<ISpObjectTokenCategory>(CLSID_SpObjectTokenCategory, IID_ISpObjectTokenCategory);
         HRESULT hr = c->SetId(kVoices, FALSE);
         c->Release();
         return hr;
       }},
      {"ISpObjectTokenCategory::EnumTokens",
       [](Catalog* t) {
         ISpObjectTokenCategory* c = t->Category();
         IEnumSpObjectTokens* e = reinterpret_cast<IEnumSpObjectTokens*>(1);
         HRESULT hr = c->EnumTokens(nullptr, nullptr, &e);
         Handed(hr, e);
         c->Release();
         return hr;
       }},
      {"ISpObjectTokenCategory::GetDefaultTokenId",
       [](Catalog* t) {
         ISpObjectTokenCategory* c = t->Category();
         LPWSTR id = reinterpret_cast<LPWSTR>(1);
         HRESULT hr = c->GetDefaultTokenId(&id);
         HandedText(hr, id);
         c->Release();
         return hr;
       }},
      {"IEnumSpObjectTokens::GetCount",
       [](Catalog* t) {
         ISpObjectTokenCategory* c = t->Category();
         IEnumSpObjectTokens* e = nullptr;
         EXPECT_EQ(c->EnumTokens(nullptr, nullptr, &e), S_OK);
         c->Release();
         ULONG n = 0;
         HRESULT hr = e->GetCount(&n);
         e->Release();
         return hr;
       }},
      {"IEnumSpObjectTokens::Next",
       [](Catalog* t) {
         ISpObjectTokenCategory* c = t->Category();
         IEnumSpObjectTokens* e = nullptr;
         EXPECT_EQ(c->EnumTokens(nullptr, nullptr, &e), S_OK);
         c->Release();
         ISpObjectToken* token = nullptr;
         HRESULT hr = e->Next(1, &token, nullptr);
         Handed(hr, token);
         if (FAILED(hr)) {
           // The failed call consumed nothing: the first voice still comes first.
           vxtest::ClearFaults();
           EXPECT_EQ(e->Next(1, &token, nullptr), S_OK);
           LPWSTR text = nullptr;
           EXPECT_EQ(token->GetStringValue(nullptr, &text), S_OK);
           EXPECT_EQ(Take(text), "Vorlix Test Anna");
           token->Release();
         }
         e->Release();
         return hr;
       }},
      {"ISpObjectToken::SetId",
       [](Catalog* t) {
         auto* token = t->Create<ISpObjectToken>(CLSID_SpObjectToken, IID_ISpObjectToken);
         HRESULT hr = token->SetId(nullptr, sapitest::U(kTokens + "VorlixAnna").c_str(), FALSE);
         token->Release();
         return hr;
       }},
      {"ISpObjectToken::GetStringValue",
       [](Catalog* t) {
         ISpObjectToken* token = t->Token(kTokens + "VorlixAnna");
         LPWSTR text = reinterpret_cast<LPWSTR>(1);
         HRESULT hr = token->GetStringValue(u"409", &text);
         HandedText(hr, text);
         token->Release();
         return hr;
       }},
      {"ISpObjectToken::OpenKey",
       [](Catalog* t) {
         ISpObjectToken* token = t->Token(kTokens + "VorlixAnna");
         ISpDataKey* key = reinterpret_cast<ISpDataKey*>(1);
         HRESULT hr = token->OpenKey(u"Attributes", &key);
         Handed(hr, key);
         token->Release();
         return hr;
       }},
      {"ISpDataKey::GetStringValue",
       [](Catalog* t) {
         ISpObjectToken* token = t->Token(kTokens + "VorlixAnna");
         ISpDataKey* key = nullptr;
         EXPECT_EQ(token->OpenKey(u"Attributes", &key), S_OK);
         LPWSTR text = reinterpret_cast<LPWSTR>(1);
         HRESULT hr = key->GetStringValue(u"Name", &text);
         HandedText(hr, text);
         key->Release();
         token->Release();
         return hr;
       }},
      {"ISpObjectToken::CreateInstance",
       [](Catalog* t) {
         ISpObjectToken* token = t->Token(kTokens + "VorlixAnna");
         void* object = reinterpret_cast<void*>(1);
         HRESULT hr = token->CreateInstance(nullptr, 7, IID_ISpVoice, &object);
         Handed(hr, static_cast<IUnknown*>(object));
         token->Release();
         return hr;
       }},
      {"ISpVoice::GetRate",
       [](Catalog* t) {
         auto* voice = t->Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
         long rate = 77;
         HRESULT hr = voice->GetRate(&rate);
         EXPECT_EQ(rate, FAILED(hr) ? 77 : 0);
         voice->Release();
         return hr;
       }},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    vxtest::ClearFaults();
    vxtest::FailCall(p.name, 1, kScripted);
    EXPECT_EQ(p.call(this), kScripted);
    EXPECT_EQ(p.call(this), S_OK);  // the fault was for one use only
    vxtest::FailAlways(p.name);
    EXPECT_EQ(p.call(this), E_FAIL);
    EXPECT_EQ(vxtest::LiveComObjects(), objects_);
    EXPECT_EQ(vxtest::OutstandingTaskMem(), memory_);
  }
}

// A broken server's answer on demand: S_OK with nothing handed out, for one
// use; the next use is whole again.
TEST_F(Catalog, SucceedEmptyHandsOutNothing) {
  struct Point {
    const char* name;
    // Makes the call; returns its result and whether it handed something out
    // (which it then gives back).
    std::function<HRESULT(Catalog*, bool*)> call;
  };
  auto text = [](LPWSTR value, bool* handed) {
    *handed = value != nullptr;
    if (value) CoTaskMemFree(value);
  };
  auto object = [](void* value, bool* handed) {
    *handed = value != nullptr;
    if (value) static_cast<IUnknown*>(value)->Release();
  };
  const Point points[] = {
      {"CoCreateInstance",
       [&](Catalog*, bool* handed) {
         void* v = reinterpret_cast<void*>(1);
         HRESULT hr = CoCreateInstance(CLSID_SpVoice, nullptr, 7, IID_ISpVoice, &v);
         object(v, handed);
         return hr;
       }},
      {"ISpObjectTokenCategory::EnumTokens",
       [&](Catalog* t, bool* handed) {
         ISpObjectTokenCategory* c = t->Category();
         IEnumSpObjectTokens* e = reinterpret_cast<IEnumSpObjectTokens*>(1);
         HRESULT hr = c->EnumTokens(nullptr, nullptr, &e);
         c->Release();
         object(e, handed);
         return hr;
       }},
      {"ISpObjectTokenCategory::GetDefaultTokenId",
       [&](Catalog* t, bool* handed) {
         ISpObjectTokenCategory* c = t->Category();
         LPWSTR id = reinterpret_cast<LPWSTR>(1);
         HRESULT hr = c->GetDefaultTokenId(&id);
         c->Release();
         text(id, handed);
         return hr;
       }},
      {"IEnumSpObjectTokens::Next",
       [&](Catalog* t, bool* handed) {
         ISpObjectTokenCategory* c = t->Category();
         IEnumSpObjectTokens* e = nullptr;
         EXPECT_EQ(c->EnumTokens(nullptr, nullptr, &e), S_OK);
         c->Release();
         ISpObjectToken* token = nullptr;
         HRESULT hr = e->Next(1, &token, nullptr);
         e->Release();
         object(token, handed);
         return hr;
       }},
      {"ISpObjectToken::GetStringValue",
       [&](Catalog* t, bool* handed) {
         ISpObjectToken* token = t->Token(kTokens + "MSSam");
         LPWSTR value = reinterpret_cast<LPWSTR>(1);
         HRESULT hr = token->GetStringValue(nullptr, &value);
         token->Release();
         text(value, handed);
         return hr;
       }},
      {"ISpObjectToken::OpenKey",
       [&](Catalog* t, bool* handed) {
         ISpObjectToken* token = t->Token(kTokens + "MSSam");
         ISpDataKey* key = reinterpret_cast<ISpDataKey*>(1);
         HRESULT hr = token->OpenKey(u"Attributes", &key);
         token->Release();
         object(key, handed);
         return hr;
       }},
      {"ISpObjectToken::CreateInstance",
       [&](Catalog* t, bool* handed) {
         ISpObjectToken* token = t->Token(kTokens + "MSSam");
         void* v = reinterpret_cast<void*>(1);
         HRESULT hr = token->CreateInstance(nullptr, 7, IID_ISpVoice, &v);
         token->Release();
         object(v, handed);
         return hr;
       }},
      {"ISpDataKey::GetStringValue",
       [&](Catalog* t, bool* handed) {
         ISpObjectToken* token = t->Token(kTokens + "MSSam");
         ISpDataKey* key = nullptr;
         EXPECT_EQ(token->OpenKey(u"Attributes", &key), S_OK);
         token->Release();
         LPWSTR value = reinterpret_cast<LPWSTR>(1);
         HRESULT hr = key->GetStringValue(u"Name", &value);
         key->Release();
         text(value, handed);
         return hr;
       }},
  };
  vxtest::SetVoices({Spec("MSSam", "Sam", 0)});
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    bool handed = true;
    vxtest::SucceedEmpty(p.name);
    EXPECT_EQ(p.call(this, &handed), S_OK);
    EXPECT_FALSE(handed);
    EXPECT_EQ(p.call(this, &handed), S_OK);
    EXPECT_TRUE(handed);
    EXPECT_EQ(vxtest::LiveComObjects(), objects_);
    EXPECT_EQ(vxtest::OutstandingTaskMem(), memory_);
  }
}

// SAPI's classes are in-process servers only: a context that does not allow
// one finds no server, for CoCreateInstance and for a token's CreateInstance.
TEST_F(Catalog, OnlyAnInProcessServerContextCreates) {
  const struct {
    DWORD context;
    HRESULT expected;
  } contexts[] = {
      {CLSCTX_INPROC_SERVER, S_OK}, {7, S_OK}, {2, REGDB_E_CLASSNOTREG},  // in-process handler
      {4, REGDB_E_CLASSNOTREG},                                           // local server
      {6, REGDB_E_CLASSNOTREG},
  };
  vxtest::SetVoices({Spec("MSSam", "Sam", 0)});
  for (const auto& c : contexts) {
    SCOPED_TRACE(c.context);
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, c.context, IID_ISpObjectTokenCategory, &object),
              c.expected);
    if (object) static_cast<IUnknown*>(object)->Release();
    ISpObjectToken* token = Token(kTokens + "MSSam");
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(token->CreateInstance(nullptr, c.context, IID_ISpVoice, &object), c.expected);
    EXPECT_EQ(object != nullptr, c.expected == S_OK);
    if (object) static_cast<IUnknown*>(object)->Release();
    token->Release();
  }
}

}  // namespace
