/*
 * Turns a tree of elements into XML text. Attributes and values are escaped as they are set, so
 * writing only joins finished strings. WriteXML walks the tree depth first and gives each child
 * its indentation just before writing it; XMLText and XMLFileBytes both build on that walk.
 */
#include "EXMLBuilder.h"

#include "UnicodeText.h"

namespace tolvane::errorreport {

std::u16string EncodeXMLText(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\t' || c == u'\n' || c == u'\r' || c == u'"' || c == u'&' || c == u'\'' || c == u'<' ||
            c == u'>') {
            out += u"&#";
            // The escaped characters all lie below 100, so the first digit is 0: "<" (60) gives
            // "&#060;".
            out += char16_t(u'0' + c / 100);
            out += char16_t(u'0' + c / 10 % 10);
            out += char16_t(u'0' + c % 10);
            out += u';';
        } else if (c < 32 || c == 0xFFFE || c == 0xFFFF) {
            out += u'\xFFFD';
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            out += c;
            // Steps past the low surrogate, which the next round would otherwise replace as
            // unpaired.
            out += text[++i];
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += u'\xFFFD';
        } else {
            out += c;
        }
    }
    return out;
}

TXMLItem::TXMLItem(std::u16string name) : FName(std::move(name)) {}

void TXMLItem::AddField(std::u16string_view fieldName, std::u16string_view fieldValue) {
    // Only the value is escaped; the name must already be valid XML.
    FFields += u' ';
    FFields += fieldName;
    FFields += u"=\"";
    FFields += EncodeXMLText(fieldValue);
    FFields += u'"';
}

TXMLItem& TXMLItem::AddItem(std::u16string name) {
    // Items are held by pointer, so returned references survive growth of the vector.
    FItems.push_back(std::make_unique<TXMLItem>(std::move(name)));
    FItems.back()->FParent = this;
    return *FItems.back();
}

void TXMLItem::SetValue(std::u16string_view value) {
    // Both strings start empty, so skipping an equal value keeps them in step.
    if (value == FValue) return;
    FValue = value;
    FEncodedValue = EncodeXMLText(value);
}

void TXMLItem::WriteXML(std::u16string& text) {
    text += FSpaces;
    text += u'<';
    text += FName;
    text += FFields;
    if (FEncodedValue.empty() && FItems.empty()) {
        text += u"/>\r\n";
        return;
    }
    text += u'>';
    text += FEncodedValue;
    if (!FItems.empty()) {
        text += u"\r\n";
        for (const std::unique_ptr<TXMLItem>& item : FItems) {
            item->FSpaces = FSpaces + u"  ";
            item->WriteXML(text);
        }
        // Without children the closing tag follows the value directly, adding no blanks to it.
        text += FSpaces;
    }
    text += u"</";
    text += FName;
    text += u">\r\n";
}

std::u16string TXMLItem::XMLText() {
    std::u16string text;
    WriteXML(text);
    return text;
}

std::string TXMLItem::XMLFileBytes() { return "\xEF\xBB\xBF" + Utf16ToUtf8(XMLText()); }

}  // namespace tolvane::errorreport
