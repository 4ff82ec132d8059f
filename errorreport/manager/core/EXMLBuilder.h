// A minimal XML writer (unit EXMLBuilder): a tree of elements, each with a
// name, attributes in the order they were added, an optional text value and
// child elements, written as indented text with two blanks per level. The
// XML report of the log file builds its sections with it; it has no reader.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::errorreport {

// Escapes a value for an attribute or an element: the characters " & ' < >
// and TAB, LF, CR become "&#" + three decimal digits + ";"; the other
// control characters, U+FFFE, U+FFFF and unpaired surrogates, which XML
// 1.0 cannot carry, become U+FFFD; everything else stays.
std::u16string EncodeXMLText(std::u16string_view text);

class TXMLItem {
public:
    explicit TXMLItem(std::u16string name);
    TXMLItem(const TXMLItem&) = delete;
    TXMLItem& operator=(const TXMLItem&) = delete;

    void AddField(std::u16string_view fieldName, std::u16string_view fieldValue);
    // A new child element, owned by this one.
    TXMLItem& AddItem(std::u16string name);

    const std::u16string& Name() const { return FName; }
    void SetName(std::u16string name) { FName = std::move(name); }
    const std::u16string& Value() const { return FValue; }
    void SetValue(std::u16string_view value);
    TXMLItem* Parent() const { return FParent; }
    std::size_t ItemCount() const { return FItems.size(); }
    const std::u16string& Fields() const { return FFields; }

    // The element written out, CRLF after every line, starting at this
    // element's indentation (empty for a root).
    std::u16string XMLText();
    // The bytes of an XML file of this element: EF BB BF and UTF-8.
    std::string XMLFileBytes();

private:
    void WriteXML(std::u16string& text);

    std::u16string FName;
    std::u16string FValue;
    std::u16string FEncodedValue;
    std::u16string FFields;
    std::u16string FSpaces;
    std::vector<std::unique_ptr<TXMLItem>> FItems;
    TXMLItem* FParent = nullptr;
};

}  // namespace tolvane::errorreport
