// Option look-ups per second: the module options' store (hash, binary
// search, short walk) against std::unordered_map::find over the same keys,
// in the same run and the same shuffled order, in alternating passes. The keys are those of a
// written-back options object: every option of the table at its default,
// the customised texts and twelve filters. Best of nine passes each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "EClassesOptions.h"
#include "EStrConsts.h"
#include "Format.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// One timed pass over all keys Rounds times: look-ups per second.
template <class F>
double Pass(const std::vector<std::u16string>& keys, int rounds, F&& find) {
    std::size_t found = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        for (const auto& key : keys) found += find(key);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (found != keys.size() * static_cast<std::size_t>(rounds)) std::printf("missing keys!\n");
    return static_cast<double>(found) / seconds;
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

    // Alternating passes, best of nine each, so that both see the same machine.
    double ours = 0, theirs = 0;
    for (int pass = 0; pass < 9; ++pass) {
        ours = std::max(ours, Pass(keys, rounds, [&](const std::u16string& k) { return store.IndexOfName(k) >= 0; }));
        theirs = std::max(theirs, Pass(keys, rounds, [&](const std::u16string& k) { return map.find(k) != map.end(); }));
    }
    std::vector<std::u16string_view> flags;
    for (const auto& d : OptionTable())
        if (d.Type == otBoolean && !d.Property.empty() && !(d.Flags & (ofField | ofComputed))) flags.push_back(d.Property);
    double typed = 0;
    {
        const auto start = std::chrono::steady_clock::now();
        std::size_t n = 0;
        for (int i = 0; i < 200; ++i)
            for (auto p : flags) n += options->GetBool(p) ? 1 : 2;
        typed = static_cast<double>(200 * flags.size()) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (n == 0) std::printf("?\n");
    }
    std::printf("keys in the store:                      %zu\n", keys.size());
    std::printf("TNameValueStorage::IndexOfName:         %.1f million look-ups/s\n", ours / 1e6);
    std::printf("std::unordered_map<u16string>::find:    %.1f million look-ups/s\n", theirs / 1e6);
    std::printf("ratio (store / unordered_map):          %.2f\n", ours / theirs);
    std::printf("typed Boolean reads by property name:   %.1f million reads/s\n", typed / 1e6);
    return 0;
}
