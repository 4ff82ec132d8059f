// Option look-ups per second: the module options' store (hash, binary
// search, short walk) against std::unordered_map::find over the same keys,
// in the same run and the same shuffled order; the two sides take turns
// (bench/common/BenchTurns.h), best pass of each. The keys are those of a
// written-back options object: every option of the table at its default,
// the customised texts and twelve filters. Every timed pass must find every
// key; afterwards each key's pair is looked up on both sides and the values
// compared, and names the store does not hold must be missing on both
// sides. A side that misses a key or a value that differs ends the program
// with status 1.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchTurns.h"
#include "EClassesOptions.h"
#include "EStrConsts.h"
#include "Format.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::bench;

namespace {

volatile std::size_t gSink;

// A pass over all keys Rounds times, in seconds per look-up; a pass that
// does not find every key clears Complete.
template <class F>
TPass LookUps(const std::vector<std::u16string>& keys, int rounds, bool& complete, F find) {
    return [&keys, rounds, &complete, find] {
        std::size_t found = 0;
        const double start = WallSeconds();
        for (int i = 0; i < rounds; ++i)
            for (const auto& key : keys) found += find(key);
        const double seconds = WallSeconds() - start;
        if (found != keys.size() * static_cast<std::size_t>(rounds)) complete = false;
        return seconds / static_cast<double>(keys.size() * static_cast<std::size_t>(rounds));
    };
}

}  // namespace

int main() {
    BuildMessageTable();
    auto options = CreateObject<TEmberModuleOptions>(u"Midlark.exe");
    for (const auto& d : OptionTable())
        if (!d.Key.empty() && !(d.Flags & (ofAlias | ofSystemDefault))) options->WriteOptionString(d.Key, d.Default);
    for (int i = 0; i < 12; ++i) options->ExceptionsFilters().AddIgnoredException(u"EError" + Format(u"%d", i));
    options->SetExceptionsFilters(options->ExceptionsFilters());
    TNameValueStorage& store = options->GetStorage();

    std::vector<std::u16string> keys;
    std::unordered_map<std::u16string, std::u16string> map;
    for (std::int32_t i = 0; i < store.Count(); ++i) {
        keys.push_back(store.GetName(i));
        map.emplace(store.GetName(i), store.GetValue(i));
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
    const int rounds = 2000;

    // In turns, best of nine passes each, so that both see the same machine.
    bool storeComplete = true, mapComplete = true;
    const auto [storeSeconds, mapSeconds] = BestInTurns(
        LookUps(keys, rounds, storeComplete, [&](const std::u16string& k) { return store.IndexOfName(k) >= 0; }),
        LookUps(keys, rounds, mapComplete, [&](const std::u16string& k) { return map.find(k) != map.end(); }), 9);
    const double ours = 1 / storeSeconds, theirs = 1 / mapSeconds;

    // The pairs both sides find: the same name, the same value.
    int differ = 0;
    for (const auto& key : keys) {
        const std::int32_t index = store.IndexOfName(key);
        const auto it = map.find(key);
        if (index < 0 || it == map.end() || store.GetName(index) != key || store.GetValue(index) != it->second) {
            std::printf("DIFFER: key %s: the store gives %s, unordered_map %s\n", Utf16ToUtf8(key).c_str(),
                        index < 0 ? "nothing" : ("\"" + Utf16ToUtf8(store.GetValue(index)) + "\"").c_str(),
                        it == map.end() ? "nothing" : ("\"" + Utf16ToUtf8(it->second) + "\"").c_str());
            ++differ;
        }
    }
    // Names near the real ones that the store does not hold.
    for (const auto& key : keys)
        for (const std::u16string& absent : {key + u"x", u"x" + key, key.substr(0, key.size() / 2) + u"?"}) {
            if (map.count(absent) != 0) continue;
            if (store.IndexOfName(absent) >= 0) {
                std::printf("DIFFER: the store finds %s, which it does not hold\n", Utf16ToUtf8(absent).c_str());
                ++differ;
            }
        }
    std::vector<std::u16string_view> flags;
    for (const auto& d : OptionTable())
        if (d.Type == otBoolean && !d.Property.empty() && !(d.Flags & (ofField | ofComputed))) flags.push_back(d.Property);
    double typed = 0;
    {
        const double start = WallSeconds();
        std::size_t n = 0;
        for (int i = 0; i < 200; ++i)
            for (auto p : flags) n += options->GetBool(p) ? 1 : 2;
        typed = static_cast<double>(200 * flags.size()) / (WallSeconds() - start);
        gSink = n;
    }
    if (flags.empty()) {
        std::printf("DIFFER: the option table names no Boolean property\n");
        ++differ;
    }
    if (!storeComplete || !mapComplete) {
        std::printf("DIFFER: a timed pass missed keys (%s)\n",
                    !storeComplete && !mapComplete ? "both sides" : !storeComplete ? "the store" : "unordered_map");
        ++differ;
    }
    std::printf("keys in the store:                      %zu\n", keys.size());
    std::printf("TNameValueStorage::IndexOfName:         %.1f million look-ups/s\n", ours / 1e6);
    std::printf("std::unordered_map<u16string>::find:    %.1f million look-ups/s\n", theirs / 1e6);
    std::printf("ratio (store / unordered_map):          %.2f (goal: at least 1)\n", ours / theirs);
    std::printf("typed Boolean reads by property name:   %.1f million reads/s\n", typed / 1e6);
    if (differ != 0) return 1;
    std::printf("results: every key found on both sides with the same value, absent names absent\n");
    return 0;
}
