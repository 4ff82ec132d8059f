// A general-section source over plain tables for the builder's tests and
// fuzzing: options switched on by name, values by item, labels from the
// identifier names, and a record of what the writer asked for.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ELogBuilder.h"

namespace tolvane::errorreport::testing {

class TGeneralFake : public IGeneralSectionSource {
public:
    std::set<std::u16string, std::less<>> On;
    std::map<TGeneralValue, std::u16string> Values;
    TNetworkTexts Net{u"10.0.0.2", u"255.0.0.0", u"10.0.0.1", u"10.0.0.53", u"", u"On"};
    bool Console = false;
    std::vector<TGeneralValue> Asked;
    int NetworkCalls = 0;

    std::u16string Label(TMessageType type) override {
        std::u16string name(MessageTypeName(type));
        return name.substr(name.find(u'_') + 1);
    }
    bool Option(std::u16string_view property) override {
        // The constant gates read true whatever is stored.
        for (std::u16string_view always : {u"soExcAddress", u"soExcID", u"soExcMessage", u"soExcSend", u"soExcType"})
            if (property == always) return true;
        return On.find(property) != On.end();
    }
    bool ConsoleApplication() override { return Console; }
    std::u16string Value(TGeneralValue value) override {
        Asked.push_back(value);
        const auto it = Values.find(value);
        return it == Values.end() ? u"v" + std::u16string(1, char16_t(u'A' + int(value) % 26)) : it->second;
    }
    void NetworkValues(TNetworkTexts& texts) override {
        ++NetworkCalls;
        for (int i = 0; i < 6; ++i) texts[i] = Net[i];
    }
};

}  // namespace tolvane::errorreport::testing
