#include "markup.h"

#include "text.h"

namespace vxsapi {

namespace {

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string Fold(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out) c = FoldCase(c);
  return out;
}

void AppendCodePoint(uint32_t cp, std::u16string* out) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return;
  if (cp >= 0x10000) {
    cp -= 0x10000;
    *out += static_cast<char16_t>(0xD800 + (cp >> 10));
    *out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    *out += static_cast<char16_t>(cp);
  }
}

// Resolves the five named entities and numeric references; anything else
// that starts with '&' stays as it is.
std::u16string Decode(const std::u16string& s) {
  static const struct {
    const char16_t* name;
    char16_t ch;
  } kNamed[] = {{u"lt", u'<'}, {u"gt", u'>'}, {u"amp", u'&'}, {u"quot", u'"'}, {u"apos", u'\''}};
  std::u16string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != u'&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(u';', i + 1);
    if (semi == std::u16string::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::u16string name = s.substr(i + 1, semi - i - 1);
    bool done = false;
    for (const auto& e : kNamed) {
      if (name == e.name) {
        out += e.ch;
        done = true;
        break;
      }
    }
    if (!done && name.size() > 1 && name[0] == u'#') {
      bool hex = name[1] == u'x' || name[1] == u'X';
      uint32_t cp = 0;
      bool ok = name.size() > (hex ? 2u : 1u);
      for (size_t k = hex ? 2 : 1; ok && k < name.size(); ++k) {
        char16_t c = name[k];
        uint32_t digit;
        if (c >= u'0' && c <= u'9') {
          digit = c - u'0';
        } else if (hex && FoldCase(c) >= u'a' && FoldCase(c) <= u'f') {
          digit = FoldCase(c) - u'a' + 10;
        } else {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + digit;
        if (cp > 0x10FFFF) ok = false;
      }
      if (ok) {
        AppendCodePoint(cp, &out);
        done = true;
      }
    }
    if (done) {
      i = semi;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Tag {
  bool closing = false;                                               // </name>
  bool selfClosing = false;                                           // <name/>
  std::u16string name;                                                // lower case
  std::vector<std::pair<std::u16string, std::u16string>> attributes;  // names lower case, values decoded
  bool Find(const char16_t* attribute, std::u16string* value) const {
    for (const auto& a : attributes) {
      if (a.first == attribute) {
        *value = a.second;
        return true;
      }
    }
    return false;
  }
};

// Parses the inside of <...>. Attributes without a quoted value are dropped.
Tag ParseTag(const std::u16string& body) {
  Tag tag;
  size_t i = 0, n = body.size();
  if (i < n && body[i] == u'/') {
    tag.closing = true;
    ++i;
  }
  size_t end = n;
  while (end > i && IsSpace(body[end - 1])) --end;
  if (end > i && body[end - 1] == u'/') {
    tag.selfClosing = true;
    --end;
  }
  while (i < end && IsSpace(body[i])) ++i;
  size_t start = i;
  while (i < end && !IsSpace(body[i]) && body[i] != u'=') ++i;
  tag.name = Fold(body.substr(start, i - start));
  while (i < end) {
    while (i < end && IsSpace(body[i])) ++i;
    size_t nameStart = i;
    while (i < end && !IsSpace(body[i]) && body[i] != u'=') ++i;
    std::u16string attr = Fold(body.substr(nameStart, i - nameStart));
    while (i < end && IsSpace(body[i])) ++i;
    if (i >= end || body[i] != u'=') {
      if (i == nameStart) ++i;  // stray character: step over it
      continue;
    }
    ++i;
    while (i < end && IsSpace(body[i])) ++i;
    if (i >= end || (body[i] != u'"' && body[i] != u'\'')) {
      while (i < end && !IsSpace(body[i])) ++i;
      continue;
    }
    char16_t quote = body[i++];
    size_t close = body.find(quote, i);
    if (close == std::u16string::npos || close > end) break;
    if (!attr.empty()) tag.attributes.emplace_back(attr, Decode(body.substr(i, close - i)));
    i = close + 1;
  }
  return tag;
}

// The value of "Name=..." in a required-attributes text such as
// "Gender=Female;Name=Anna".
bool RequiredName(const std::u16string& required, std::u16string* name) {
  size_t start = 0;
  while (start <= required.size()) {
    size_t semi = required.find(u';', start);
    std::u16string part = required.substr(start, semi == std::u16string::npos ? std::u16string::npos : semi - start);
    size_t eq = part.find(u'=');
    if (eq != std::u16string::npos) {
      std::u16string key = part.substr(0, eq);
      while (!key.empty() && IsSpace(key.back())) key.pop_back();
      while (!key.empty() && IsSpace(key.front())) key.erase(0, 1);
      if (Fold(key) == u"name") {
        *name = part.substr(eq + 1);
        while (!name->empty() && IsSpace(name->back())) name->pop_back();
        while (!name->empty() && IsSpace(name->front())) name->erase(0, 1);
        return true;
      }
    }
    if (semi == std::u16string::npos) break;
    start = semi + 1;
  }
  return false;
}

class Builder {
 public:
  void AddText(const std::u16string& raw) {
    if (raw.empty()) return;
    std::u16string text = Decode(raw);
    if (text.empty()) return;
    if (!items_.empty() && items_.back().kind == SpeechItem::Text) {
      items_.back().text += text;  // ignored markup does not split a run
    } else {
      items_.push_back({SpeechItem::Text, text, 0});
    }
  }

  void AddTag(const Tag& tag) {
    static const char16_t* const kContainers[] = {u"rate", u"pitch", u"volume", u"voice"};
    bool container = false;
    for (const char16_t* c : kContainers) container = container || tag.name == c;
    if (tag.closing) {
      if (!container) return;
      // Close the innermost open element of this name and any left open inside it.
      for (size_t k = open_.size(); k-- > 0;) {
        if (open_[k] == tag.name) {
          for (size_t pops = open_.size() - k; pops > 0; --pops) items_.push_back({SpeechItem::PopScope, u"", 0});
          open_.resize(k);
          break;
        }
      }
      return;
    }
    std::vector<SpeechItem> changes;
    std::u16string value;
    long number = 0;
    if (tag.name == u"bookmark") {
      if (tag.Find(u"mark", &value)) items_.push_back({SpeechItem::Bookmark, value, 0});
      return;
    }
    if (tag.name == u"silence") {
      if (tag.Find(u"msec", &value) && ParseWholeInt(value, &number) && number >= 0) {
        items_.push_back({SpeechItem::Silence, u"", number});
      }
      return;
    }
    if (tag.name == u"rate") {
      if (tag.Find(u"absspeed", &value) && ParseWholeInt(value, &number)) {
        changes.push_back({SpeechItem::SetRate, u"", number});
      }
      if (tag.Find(u"speed", &value) && ParseWholeInt(value, &number)) {
        changes.push_back({SpeechItem::AdjustRate, u"", number});
      }
    } else if (tag.name == u"pitch") {
      if (tag.Find(u"absmiddle", &value) && ParseWholeInt(value, &number)) {
        changes.push_back({SpeechItem::SetPitch, u"", number});
      }
      if (tag.Find(u"middle", &value) && ParseWholeInt(value, &number)) {
        changes.push_back({SpeechItem::AdjustPitch, u"", number});
      }
    } else if (tag.name == u"volume") {
      if (tag.Find(u"level", &value) && ParseWholeInt(value, &number)) {
        changes.push_back({SpeechItem::SetVolume, u"", number});
      }
    } else if (tag.name == u"voice") {
      std::u16string name;
      if (tag.Find(u"required", &value) && RequiredName(value, &name)) {
        changes.push_back({SpeechItem::SelectVoice, name, 0});
      }
    } else {
      return;  // unknown element: its text content is spoken, the tag is not
    }
    if (!tag.selfClosing) {
      items_.push_back({SpeechItem::PushScope, u"", 0});
      open_.push_back(tag.name);
    }
    items_.insert(items_.end(), changes.begin(), changes.end());
  }

  std::vector<SpeechItem> Take() { return std::move(items_); }

 private:
  std::vector<SpeechItem> items_;
  std::vector<std::u16string> open_;
};

}  // namespace

std::vector<SpeechItem> ParseSpeechMarkup(const std::u16string& text) {
  Builder builder;
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t lt = text.find(u'<', i);
    if (lt == std::u16string::npos) {
      builder.AddText(text.substr(i));
      break;
    }
    builder.AddText(text.substr(i, lt - i));
    // A CDATA section is text, markup characters and all.
    if (text.compare(lt, 9, u"<![CDATA[") == 0) {
      size_t end = text.find(u"]]>", lt + 9);
      builder.AddText(text.substr(lt + 9, end == std::u16string::npos ? std::u16string::npos : end - lt - 9));
      i = end == std::u16string::npos ? n : end + 3;
      continue;
    }
    if (text.compare(lt, 4, u"<!--") == 0) {
      size_t end = text.find(u"-->", lt + 4);
      i = end == std::u16string::npos ? n : end + 3;
      continue;
    }
    // Find the closing '>' outside quotes; without one the rest is a broken tag.
    size_t j = lt + 1;
    char16_t quote = 0;
    for (; j < n; ++j) {
      if (quote) {
        if (text[j] == quote) quote = 0;
      } else if (text[j] == u'"' || text[j] == u'\'') {
        quote = text[j];
      } else if (text[j] == u'>' || text[j] == u'<') {
        break;
      }
    }
    if (j >= n) break;
    if (text[j] == u'<') {  // "<" that starts no tag: drop it, resume at the next one
      i = j;
      continue;
    }
    std::u16string body = text.substr(lt + 1, j - lt - 1);
    if (!body.empty() && body[0] != u'?' && body[0] != u'!') builder.AddTag(ParseTag(body));
    i = j + 1;
  }
  return builder.Take();
}

std::vector<SpeechItem> PlainSpeech(const std::u16string& text) {
  std::vector<SpeechItem> items;
  if (!text.empty()) items.push_back({SpeechItem::Text, text, 0});
  return items;
}

}  // namespace vxsapi
